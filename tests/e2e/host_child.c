/* host_child COMMAND...: a small user program of the library for the tests
 * that need a process of their own (the error log written as it ends, values
 * kept in the store from one process to the next, file sharing between
 * processes, console keys on standard input). It runs its commands in order
 * and prints one line per command that has a result:
 *
 *   card L           opens the card at logical ID L        "card 1" / "card 0"
 *                    (after releasing the one opened before)
 *   werr N           N failing TQX5903_WriteFile calls (handle 0), each logged
 *   cd DIR           changes the working directory
 *   saveint NAME V   TQX5903_SaveParaInt on the card       "saveint R"
 *   loadint NAME D   TQX5903_LoadParaInt on the card       "loadint V"
 *   fopen PATH MODE  TQX5903_CreateFileObject on the card  "fopen 1" / "fopen 0 LASTERROR"
 *   hold             prints "holding" and waits for the end of standard input
 *   waitinput        waits until standard input is readable, reading nothing
 *   kbhit            "kbhit R"
 *   getch            "getch R"
 *   threads N        N threads created, resumed and finished one after the
 *                    other, never released: "threads CREATED FDS0 FDS1 VM0 VM1",
 *                    the most descriptors and address space (KiB) seen from
 *                    the 500th thread to the middle (0) and after it (1); then
 *                    whether the last one, ended, can still be ended:
 *                    "terminate R"
 *   owninterrupt     installs an interrupt handler of its own (SIGINT, Ctrl+C)
 *                    that prints "interrupted"
 *
 * Exits 0 after the last command, 2 for a command it does not know (3 when
 * cd fails, 4 when the platform's start fails). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TQX5903.h"
#include "tests/e2e/host_child_os.h"

static int isHandle(TQX5903_HANDLE h) { return h != 0 && h != TQX5903_INVALID_HANDLE; }

/* Set by each thread's routine as it ends (the library's own event). */
static TQX5903_HANDLE gRoutineDone;

static uint32_t TQX5903_CALL signalDone(void *argument) {
    (void)argument;
    TQX5903_SetSystemEvent(gRoutineDone);
    return 7;
}

/* Threads that finish one after another, never released. */
static void runThreads(long count) {
    gRoutineDone = TQX5903_CreateSystemEvent();
    const long ownThreads = childThreads();
    long created = 0, fds0 = 0, fds1 = 0, vm0 = 0, vm1 = 0;
    TQX5903_HANDLE last = 0;
    for (long i = 0; i < count; ++i) {
        TQX5903_HANDLE h = 0;
        if (TQX5903_CreateVBThread(&h, signalDone) != 1 || TQX5903_ResumeVBThread(h) != 1) break;
        ++created;
        last = h;
        while (TQX5903_WaitSystemEvent(gRoutineDone, -1) != 1) {
        }
        if (i + 1 >= 500 && (i + 1) % 100 == 0) {
            childWaitForThreadsAtMost(ownThreads);
            const long fds = childOpenDescriptors(), vm = childAddressSpaceKiB();
            long *mostFds = i < count / 2 ? &fds0 : &fds1, *mostVm = i < count / 2 ? &vm0 : &vm1;
            if (fds > *mostFds) *mostFds = fds;
            if (vm > *mostVm) *mostVm = vm;
        }
    }
    printf("threads %ld %ld %ld %ld %ld\n", created, fds0, fds1, vm0, vm1);
    printf("terminate %d\n", isHandle(last) ? (int)TQX5903_TerminateVBThread(last) : -1);
    if (isHandle(gRoutineDone)) TQX5903_ReleaseSystemEvent(gRoutineDone);
}

int main(int argc, char **argv) {
    TQX5903_HANDLE card = 0;
    TQX5903_HANDLE file = 0;
    childStart();
    for (int i = 1; i < argc; ++i) {
        const char *cmd = argv[i];
        const char *a = i + 1 < argc ? argv[i + 1] : "";
        const char *b = i + 2 < argc ? argv[i + 2] : "";
        if (strcmp(cmd, "card") == 0) {
            if (isHandle(card)) TQX5903_ReleaseDevice(card);
            card = TQX5903_CreateDevice((int32_t)atoi(a));
            printf("card %d\n", isHandle(card));
            i += 1;
        } else if (strcmp(cmd, "werr") == 0) {
            for (int n = atoi(a); n > 0; --n) TQX5903_WriteFile(0, "x", 1);
            i += 1;
        } else if (strcmp(cmd, "cd") == 0) {
            if (childChangeDirectory(a) != 0) return 3;
            i += 1;
        } else if (strcmp(cmd, "saveint") == 0) {
            printf("saveint %d\n", (int)TQX5903_SaveParaInt(card, a, (int32_t)atoi(b)));
            i += 2;
        } else if (strcmp(cmd, "loadint") == 0) {
            printf("loadint %d\n", (int)TQX5903_LoadParaInt(card, a, (int32_t)atoi(b)));
            i += 2;
        } else if (strcmp(cmd, "fopen") == 0) {
            file = TQX5903_CreateFileObject(card, a, (int32_t)strtol(b, NULL, 0));
            if (isHandle(file)) {
                printf("fopen 1\n");
            } else {
                char message[128];
                printf("fopen 0 %u\n", (unsigned)TQX5903_GetLastErrorEx("TQX5903_CreateFileObject", message));
            }
            i += 2;
        } else if (strcmp(cmd, "hold") == 0) {
            printf("holding\n");
            fflush(stdout);
            childReadInputToEnd();
        } else if (strcmp(cmd, "waitinput") == 0) {
            childWaitForInput();
        } else if (strcmp(cmd, "kbhit") == 0) {
            printf("kbhit %d\n", (int)TQX5903_kbhit());
        } else if (strcmp(cmd, "getch") == 0) {
            printf("getch %d\n", (int)TQX5903_getch());
        } else if (strcmp(cmd, "threads") == 0) {
            runThreads(atol(a));
            i += 1;
        } else if (strcmp(cmd, "owninterrupt") == 0) {
            childOwnInterrupt();
        } else {
            return 2;
        }
        fflush(stdout);
    }
    if (isHandle(file)) TQX5903_ReleaseFile(file);
    if (isHandle(card)) TQX5903_ReleaseDevice(card);
    return 0;
}
