/* A user's program that makes one fixed series of failing calls and ends,
 * so that the library writes its error log (TQX5903Err.log in the current
 * directory) as it is unloaded. The same series gives the same log on every
 * platform, apart from the times; the test that runs it
 * (unload_log_check.cmake) compares the log with unload_log.expected.
 *
 *   unload_log_calls TOOL      (TOOL: the path of tqx5903, for `tqx5903 sim`)
 *
 * The program starts in a card place without cards; half-way it serves two
 * virtual cards there (a card that refuses its configuration, and card 5),
 * and later stops them while it still holds card 5.
 *
 * Every call's result is checked as well: a result other than the documented
 * one ends the program with status 1 before the log is compared, naming the
 * call on standard error. */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "TQX5903.h"
#include "unload_log_cards.h"

static int failures = 0;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "unexpected result: %s\n", what);
        ++failures;
    }
}

#define EXPECT(call, result) expect((call) == (result), #call " != " #result)

/* Calls that must return their failure value; the comment says what each
 * adds to the log. */
static void badDevice(TQX5903_HANDLE h) {
    uint8_t flags[16] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
    ADPara para;
    uint16_t words[16];
    uint32_t count = 7, word = 7;
    int32_t logical = 7, physical = 7;

    memset(&para, 0, sizeof para);
    /* One entry each: these leave the handle check to the transfer. */
    EXPECT(TQX5903_SetDeviceDO(h, flags), 0);
    EXPECT(TQX5903_SetDeviceTrigLevel(h, 2500), 0);
    /* None: these check the handle themselves. */
    EXPECT(TQX5903_WriteDeviceDA(h, 0, 2048, 3), 0);
    EXPECT(TQX5903_SetDeviceCNT(h, 0, 100, 1), 0);
    EXPECT(TQX5903_GetDeviceCNT(h, &word, 1), 0);
    EXPECT(TQX5903_GetDeviceDI(h, flags), 0);
    EXPECT(TQX5903_InitDeviceAD(h, &para), 0);
    EXPECT(TQX5903_ReadDeviceAD(h, words, 16, &count), 0);
    EXPECT(TQX5903_ReleaseDeviceAD(h), 0);
    EXPECT(TQX5903_GetDevVersion(h, &word, &word), 0);
    EXPECT(TQX5903_GetDeviceCount(h), 0);
    EXPECT(TQX5903_GetDeviceCurrentID(h, &logical, &physical), 0);
    EXPECT(TQX5903_ReleaseDevice(h), 0);
    EXPECT(TQX5903_DelayTimeUs(h, 10), 0);
    EXPECT(TQX5903_CreateFileObject(h, NULL, TQX5903_FILE_READ), (TQX5903_HANDLE)0);
    /* The low-level driver functions never log. */
    EXPECT(BulkWrite(h, 1, words, sizeof words, &count), 0);
    EXPECT(BulkRead(h, 3, words, sizeof words, &count), 0);
    EXPECT(SetInterface(h, 0x0100), 0);
    EXPECT(USB_Reset(h), 0);
    EXPECT(TQX5903_ResetDevice(h), 0);
    EXPECT(TQX5903_CreateLowFile(h), 0);
    EXPECT(TQX5903_CloseLowFile(h), 0);
}

static void badFileObject(TQX5903_HANDLE h) {
    char bytes[8] = "abcdefg";
    /* One entry each. */
    EXPECT(TQX5903_WriteFile(h, bytes, sizeof bytes), 0);
    EXPECT(TQX5903_ReadFile(h, bytes, 0, sizeof bytes), 0);
    EXPECT(TQX5903_GetFileLength(h), 0u);
    /* None. */
    EXPECT(TQX5903_SetFileOffset(h, 4), 0);
    EXPECT(TQX5903_ReleaseFile(h), 0);
}

/* Thread and event handles: failures of these log nothing. */
static void badThreadAndEvent(TQX5903_HANDLE h) {
    EXPECT(TQX5903_ResumeVBThread(h), 0);
    EXPECT(TQX5903_TerminateVBThread(h), 0);
    EXPECT(TQX5903_ReleaseVBThread(h), 0);
    EXPECT(TQX5903_SetSystemEvent(h), 0);
    EXPECT(TQX5903_WaitSystemEvent(h, 0), 0);
    EXPECT(TQX5903_ReleaseSystemEvent(h), 0);
}

/* Files through a card's handle: the failures of the file itself. */
static void fileObjects(TQX5903_HANDLE card) {
    char bytes[4] = {0, 0, 0, 0};
    TQX5903_HANDLE f;

    /* Code 2. */
    EXPECT(TQX5903_CreateFileObject(card, NULL, TQX5903_FILE_WRITE | TQX5903_FILE_CREATE), TQX5903_INVALID_HANDLE);
    /* A file that cannot be opened: no entry. */
    EXPECT(TQX5903_CreateFileObject(card, "no such directory/data.bin", TQX5903_FILE_READ), TQX5903_INVALID_HANDLE);

    f = TQX5903_CreateFileObject(card, "data.bin", TQX5903_FILE_WRITE | TQX5903_FILE_CREATE);
    expect(f != TQX5903_INVALID_HANDLE && f != NULL, "data.bin opened for writing");
    EXPECT(TQX5903_WriteFile(f, "abcd", 4), 1);
    /* Reading a file opened for writing only: "Read file failed...", code 2. */
    EXPECT(TQX5903_ReadFile(f, bytes, 0, 4), 0);
    EXPECT(TQX5903_ReleaseFile(f), 1);

    f = TQX5903_CreateFileObject(card, "data.bin", TQX5903_FILE_READ);
    expect(f != TQX5903_INVALID_HANDLE && f != NULL, "data.bin opened for reading");
    /* Writing a file opened for reading only, then negative offsets. */
    EXPECT(TQX5903_WriteFile(f, "efgh", 4), 0);
    EXPECT(TQX5903_SetFileOffset(f, -1), 0);
    EXPECT(TQX5903_ReadFile(f, bytes, -4, 4), 0);
    EXPECT(TQX5903_ReadFile(f, bytes, 0, 4), 1);
    expect(memcmp(bytes, "abcd", 4) == 0, "data.bin holds abcd");
    EXPECT(TQX5903_ReleaseFile(f), 1);
}

/* A card whose server has ended: each transfer fails. */
static void silentCard(TQX5903_HANDLE card) {
    uint8_t flags[16] = {0};
    ADPara para;
    uint16_t words[16];
    uint32_t count = 0, word = 0;
    int32_t logical = 0, physical = 0;

    memset(&para, 0, sizeof para);
    para.LastChannel = 1;
    para.Frequency = 100000;
    /* One entry each. */
    EXPECT(TQX5903_WriteDeviceDA(card, 0, 2048, 3), 0);
    EXPECT(TQX5903_SetDeviceCNT(card, 0, 100, 1), 0);
    EXPECT(TQX5903_SetDeviceDO(card, flags), 0);
    EXPECT(TQX5903_SetDeviceTrigLevel(card, -2500), 0);
    EXPECT(TQX5903_InitDeviceAD(card, &para), 0);
    EXPECT(TQX5903_ReadDeviceAD(card, words, 16, &count), 0);
    EXPECT(TQX5903_ReleaseDeviceAD(card), 0);
    EXPECT(TQX5903_GetDeviceCount(card), 0);
    EXPECT(TQX5903_GetDeviceCurrentID(card, &logical, &physical), 0);
    /* None. */
    EXPECT(TQX5903_GetDevVersion(card, &word, &word), 0);
    EXPECT(TQX5903_GetDeviceDI(card, flags), 0);
    EXPECT(TQX5903_GetDeviceCNT(card, &word, 1), 0);
    EXPECT(BulkWrite(card, 1, words, sizeof words, &count), 0);
    EXPECT(USB_Reset(card), 0);
    /* The handle is still the program's to release. */
    EXPECT(TQX5903_ReleaseDevice(card), 1);
}

int main(int argc, char **argv) {
    /* Position 0 refuses its configuration; position 1 is card 5. */
    static const char *const cards[] = {"--card", "3,refuse-config", "--card", "5", NULL};
    static int somewhere;
    /* Handles the library never issued: null, all ones, and a value that
     * looks like any other. */
    TQX5903_HANDLE bad[3];
    TQX5903_HANDLE card, event;
    char message[128];
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: unload_log_calls TOOL\n");
        return 2;
    }
    bad[0] = (TQX5903_HANDLE)0;
    bad[1] = TQX5903_INVALID_HANDLE;
    bad[2] = (TQX5903_HANDLE)&somewhere;

    /* One "no device drivers" entry each. */
    EXPECT(TQX5903_CreateDevice(0), TQX5903_INVALID_HANDLE);
    EXPECT(TQX5903_CreateDevice(31), TQX5903_INVALID_HANDLE);
    EXPECT(TQX5903_CreateDevice(-1), TQX5903_INVALID_HANDLE);
    /* 33 entries each: the 32 positions tried, then the search's own, whose
     * message is the longest the library logs with INT_MIN. */
    EXPECT(TQX5903_CreateDeviceEx(7), TQX5903_INVALID_HANDLE);
    EXPECT(TQX5903_CreateDeviceEx(INT_MIN), TQX5903_INVALID_HANDLE);

    for (i = 0; i < 3; ++i) badDevice(bad[i]);
    for (i = 0; i < 3; ++i) badFileObject(bad[i]);
    for (i = 0; i < 3; ++i) badThreadAndEvent(bad[i]);

    /* An event released twice: the second release fails, without an entry. */
    event = TQX5903_CreateSystemEvent();
    expect(event != NULL, "TQX5903_CreateSystemEvent() != NULL");
    EXPECT(TQX5903_ReleaseSystemEvent(event), 1);
    EXPECT(TQX5903_ReleaseSystemEvent(event), 0);
    EXPECT(TQX5903_GetDiskFreeBytes("no such directory/below it"), -1);

    if (!startCards(argv[1], cards)) {
        fprintf(stderr, "no virtual cards from %s sim\n", argv[1]);
        return 1;
    }
    /* One entry (in GBK) for the refused configuration. */
    EXPECT(TQX5903_CreateDevice(0), (TQX5903_HANDLE)0);
    /* 32: the refusal at position 0, card 5 opened and let go, 30 empty
     * positions, and the search's own. */
    EXPECT(TQX5903_CreateDeviceEx(9), TQX5903_INVALID_HANDLE);
    /* One: the refusal on the way to card 5. */
    card = TQX5903_CreateDeviceEx(5);
    expect(card != TQX5903_INVALID_HANDLE && card != NULL, "TQX5903_CreateDeviceEx(5) opened card 5");
    fileObjects(card);
    expect(stopCards(), "the cards' server stopped");
    silentCard(card);

    /* Lookups read the log and add nothing to it. (Their result, the thread's
     * last-error value, is what the last failed platform call left.) */
    (void)TQX5903_GetLastErrorEx("TQX5903_ReadFile", message);
    expect(strcmp(message, "Set file offset failed...[TQX5903_ReadFile]") == 0, message);
    (void)TQX5903_GetLastErrorEx("TQX5903_CreateDevice", message);
    expect(strcmp(message, "\xC9\xE8\xB1\xB8\xBE\xE4\xB1\xFA" "hDevice" "\xCE\xDE\xD0\xA7[TQX5903_CreateDevice]") == 0,
           "the configuration's refusal, in GBK, under TQX5903_CreateDevice");

    return failures == 0 ? 0 : 1;
}
