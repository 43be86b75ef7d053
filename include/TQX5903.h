/*
 * TQX5903.h - programming interface of the TQX5903 USB data-acquisition card.
 *
 * Plain C, usable from C and C++ and from any language that can call C
 * functions (Python ctypes, C#, ...). Link with -lTQX5903 (pkg-config tqx5903);
 * on Windows with the import library libTQX5903.dll.a, or load TQX5903.dll.
 *
 * Conventions
 *   - Results are 32-bit: 1 for success, 0 for failure, unless a function says
 *     otherwise. Functions that create a handle return TQX5903_INVALID_HANDLE
 *     ((TQX5903_HANDLE)-1) when they fail; 0 is never a valid handle either.
 *   - A failing function may append one entry to the process-wide error log
 *     ("logs" below). TQX5903_GetLastErrorEx reads it back, and the whole log is
 *     written to "TQX5903Err.log" in the current directory when the library is
 *     unloaded. Last-error values are Windows system error codes on every
 *     platform (87 invalid parameter, 995 operation aborted, 1167 device not
 *     connected, ...); a logged failure sets the calling thread's value to the
 *     logged code (1 or 2).
 *   - Texts are 8-bit strings, passed through byte for byte.
 *   - Thread safety: every function may be called from any thread. Calls on
 *     one handle may run at the same time (the usual arrangement is a reader
 *     thread in TQX5903_ReadDeviceAD and a controlling thread). A call on a
 *     handle that another thread releases meanwhile either completes as if
 *     the release came after it or fails as on an invalid handle; the card's
 *     connection, the file or the thread is let go when the last such call
 *     returns. Of two releases of one handle at once, one succeeds.
 *   - A handle the library did not hand out, or one already released, gives
 *     the function's failure result; it is never dereferenced. Device and
 *     file object handles are numbers that are never issued twice while the
 *     library is loaded, so a released handle never designates a later
 *     object, and never of the form of a system handle (they are never a
 *     multiple of 4), so an event or thread handle never names one. Event
 *     handles, and thread handles on Windows, are the system's own: once
 *     released, the system may give the same value to a later object (a new
 *     event or thread of the library, or one of the program's own), which the
 *     library then takes it for. A call that is running while its event is
 *     released still acts on that event, never on a later object.
 *   - No call waits forever on a card that stopped answering: a driver request
 *     fails with last error 121 when its answer has not come within 500 ms (a
 *     sample read: when no data has come for 1500 ms); the handle stays usable.
 *   - Cards are found in this order: USB cards (through libusb), then virtual
 *     cards. The library starts no thread of its own, with one exception: the
 *     first search for cards (TQX5903_CreateDevice, TQX5903_CreateDeviceEx,
 *     TQX5903_ListDeviceDlg) initialises libusb, which starts its hot-plug
 *     monitor thread; it ends when the library is unloaded.
 */
#ifndef TQX5903_H
#define TQX5903_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of every function of the library and of the thread
 * routine: __stdcall on Windows (the 32-bit DLL's convention, as Win32 and
 * Visual Basic callers expect; 64-bit Windows has a single convention),
 * nothing elsewhere. */
#if defined(_WIN32)
#define TQX5903_CALL __stdcall
#else
#define TQX5903_CALL
#endif

/* Opaque pointer-sized handle: device handles, file objects, threads, events. */
typedef void *TQX5903_HANDLE;

#define TQX5903_INVALID_HANDLE ((TQX5903_HANDLE)(intptr_t)-1)

/* Analog-input parameters: exactly fifteen consecutive signed 32-bit fields.
 * Defaults (what TQX5903_ResetParaAD gives): LastChannel 1, Frequency 25000,
 * InputRange 3, GroupInterval 1000, LoopsOfGroup 1, TrigWindow 10, others 0. */
typedef struct ADPara {
    int32_t CheckStsMode;  /* status-check mode selector */
    int32_t ADMode;        /* bit 0 set: group mode */
    int32_t FirstChannel;  /* first channel of the scan */
    int32_t LastChannel;   /* last channel of the scan */
    int32_t Frequency;     /* sampling frequency in Hz (40 MHz / divider) */
    int32_t InputRange;    /* input range code (2 bits) */
    int32_t GroupInterval; /* pause between groups, microseconds */
    int32_t LoopsOfGroup;  /* scans per group (16 bits) */
    int32_t Gains;         /* gain code */
    int32_t TriggerMode;   /* trigger mode code (2 bits) */
    int32_t TriggerSource; /* trigger source selector (1 bit) */
    int32_t TriggerType;   /* trigger type selector (1 bit) */
    int32_t TriggerDir;    /* trigger direction code (2 bits) */
    int32_t TrigWindow;    /* trigger window */
    int32_t GroundingMode; /* grounding mode selector (1 bit) */
} ADPara;

/* The record crosses language boundaries: its layout is fixed. */
#if defined(__cplusplus)
static_assert(sizeof(ADPara) == 60, "ADPara is fifteen consecutive int32 fields");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(ADPara) == 60, "ADPara is fifteen consecutive int32 fields");
#endif

/* Thread routine of TQX5903_CreateVBThread: one pointer argument, 32-bit exit code. */
typedef uint32_t (TQX5903_CALL *TQX5903_THREAD_ROUTINE)(void *pArgument);

/* ---- Error log ---------------------------------------------------------- */

/* Writes the newest message logged by functionName, then "[functionName]", into
 * messageOut (room for the message, the name and 3 bytes; 58-byte messages at
 * most), or "No error message[functionName]". Returns the calling thread's
 * last-error value as it was on entry. Null arguments: writes nothing. */
uint32_t TQX5903_CALL TQX5903_GetLastErrorEx(const char *functionName, char *messageOut);

/* ---- Low-level driver access (never log) --------------------------------- */

/* One bulk read of length bytes from pipe (0-3; passed on unchecked) into buffer;
 * *bytesReturned receives the count. 1 on success, 0 on failure or bad handle. */
int32_t TQX5903_CALL BulkRead(TQX5903_HANDLE hDevice, int32_t pipe, void *buffer, uint32_t length,
                 uint32_t *bytesReturned);
/* One bulk write of length bytes from buffer to pipe. 1 / 0 like BulkRead. */
int32_t TQX5903_CALL BulkWrite(TQX5903_HANDLE hDevice, int32_t pipe, const void *buffer, uint32_t length,
                  uint32_t *bytesReturned);
/* Selects the card's interface setting (value sent low byte first). 1 / 0. */
int32_t TQX5903_CALL SetInterface(TQX5903_HANDLE hDevice, uint16_t value);
/* Resets the card: acquisition stopped, outputs and counters back to 0. 1 / 0. */
int32_t TQX5903_CALL USB_Reset(TQX5903_HANDLE hDevice);
/* Same as USB_Reset. */
int32_t TQX5903_CALL TQX5903_ResetDevice(TQX5903_HANDLE hDevice);
/* Driver low-file requests: the driver's success flag (nonzero), 0 on failure. */
int32_t TQX5903_CALL TQX5903_CreateLowFile(TQX5903_HANDLE hDevice);
int32_t TQX5903_CALL TQX5903_CloseLowFile(TQX5903_HANDLE hDevice);

/* ---- Device lifecycle and identity --------------------------------------- */

/* Opens the card at logical position DeviceLgcID (0 = first found). Returns its
 * handle; TQX5903_INVALID_HANDLE when there is none (logs), with last error 5
 * instead of 1 when a USB card is there but this user may not open it, 170
 * when another program holds it; 0 when
 * the card refused its configuration (logs), or did not answer it within
 * 500 ms (logs). Treat both -1 and 0 as failure. */
TQX5903_HANDLE TQX5903_CALL TQX5903_CreateDevice(int32_t DeviceLgcID);
/* Opens the card whose physical ID (0-15) is DevicePhysID, trying logical IDs
 * 0-31; 16 takes the first card if its ID reads 15. -1 when not found (logs),
 * or when the card refuses its interface setting (a message box, no log). */
TQX5903_HANDLE TQX5903_CALL TQX5903_CreateDeviceEx(int32_t DevicePhysID);
/* Closes the card and frees its handle. 1 released; 0 bad handle or close failed (logs). */
int32_t TQX5903_CALL TQX5903_ReleaseDevice(TQX5903_HANDLE hDevice);
/* Firmware version (24-bit) and the fixed library version 0x06010100; either
 * pointer may be null. 1 / 0 (status read failed, bad handle; no log). */
int32_t TQX5903_CALL TQX5903_GetDevVersion(TQX5903_HANDLE hDevice, uint32_t *pFirmwareVersion,
                              uint32_t *pFixedVersion);
/* Number of cards the driver reports; 0 on failure (logs when the request fails). */
int32_t TQX5903_CALL TQX5903_GetDeviceCount(TQX5903_HANDLE hDevice);
/* Logical and physical ID of the card; either pointer may be null. 1 / 0 (logs
 * when the logical-ID request fails). */
int32_t TQX5903_CALL TQX5903_GetDeviceCurrentID(TQX5903_HANDLE hDevice, int32_t *pDeviceLgcID,
                                   int32_t *pDevicePhysID);
/* Shows "There are N TQX5903 devices in your system" (one line on standard
 * error on this platform). Always 1. */
int32_t TQX5903_CALL TQX5903_ListDeviceDlg(void);

/* ---- Analog input --------------------------------------------------------- */

/* Sends the parameters, starts the acquisition and discards the first 512 words.
 * 1 / 0 (logs). Null pPara: 0, nothing sent. */
int32_t TQX5903_CALL TQX5903_InitDeviceAD(TQX5903_HANDLE hDevice, const ADPara *pPara);
/* Reads nWords raw sample words (channel << 12 | code on the virtual card)
 * straight into pBuffer, blocking until they arrive; *pWordsRead (may be null)
 * receives the count, on every failure too (0 for an invalid handle). 1 / 0
 * (logs; also once no data has come for 1500 ms). Null pBuffer: 0, nothing
 * read. nWords of 2^31 or more: 0 with last error 87, nothing read, no log.
 * Usually on a worker thread. */
int32_t TQX5903_CALL TQX5903_ReadDeviceAD(TQX5903_HANDLE hDevice, uint16_t *pBuffer, uint32_t nWords,
                             uint32_t *pWordsRead);
/* Stops the acquisition; callable while a reader thread waits in
 * TQX5903_ReadDeviceAD (waits at most 2000 ms for it). 1 / 0 (logs); on a card
 * that stopped answering, 0 within about 2 s. */
int32_t TQX5903_CALL TQX5903_ReleaseDeviceAD(TQX5903_HANDLE hDevice);
/* Sets the analog trigger level in millivolts (-10000..10000, clamped to the
 * 12-bit code). 1 / 0 (logs under "TQX5903_WriteDeviceDA"). */
int32_t TQX5903_CALL TQX5903_SetDeviceTrigLevel(TQX5903_HANDLE hDevice, int32_t nLevel);

/* ---- Counters, analog output, digital I/O -------------------------------- */

/* Loads counter counterIndex (0-2) with counterValue in mode counterMode (3 bits).
 * 1 / 0 (logs when the write fails; another index: 0, nothing sent). */
int32_t TQX5903_CALL TQX5903_SetDeviceCNT(TQX5903_HANDLE hDevice, int32_t counterMode, int32_t counterValue,
                             int32_t counterIndex);
/* Reads counter counterIndex (0-2) into *pCounterValue. 1 / 0 (no log; another
 * index: the status is read, then 0 with nothing stored; a null pointer: 0). */
int32_t TQX5903_CALL TQX5903_GetDeviceCNT(TQX5903_HANDLE hDevice, uint32_t *pCounterValue,
                             int32_t counterIndex);
/* Writes the 12-bit daValue to analog output daChannel (0-7) after the setup
 * code daSetupCode (3 bits). 1 / 0 (logs). */
int32_t TQX5903_CALL TQX5903_WriteDeviceDA(TQX5903_HANDLE hDevice, int32_t daSetupCode, int32_t daValue,
                              int32_t daChannel);
/* Sets the 16 digital outputs from bit 0 of DOFlags[0..15]. 1 / 0 (logs, also
 * for a bad handle; a null DOFlags: 0, no log). */
int32_t TQX5903_CALL TQX5903_SetDeviceDO(TQX5903_HANDLE hDevice, const uint8_t *DOFlags);
/* Reads the 16 digital inputs into DIFlags[0..15] as 0 or 1. 1 / 0 (no log;
 * last error 121 when the card has not answered within 500 ms). */
int32_t TQX5903_CALL TQX5903_GetDeviceDI(TQX5903_HANDLE hDevice, uint8_t *DIFlags);

/* ---- Settings, kept per card in the user's settings store ---------------- */
/* The store is $XDG_CONFIG_HOME/Quorvane/TQX5903.sqlite3 (~/.config when the
 * variable is unset). Parameters are filed under the card's physical ID, named
 * values under its logical ID; a bad handle works on the entries of ID 0.
 * (On Windows: the registry key HKEY_CURRENT_USER\Software\Quorvane\TQX5903.)
 * A store locked by another process is waited for up to 5 s per call in all;
 * one that may only be read reads as stored (saves fail, last error 5). A
 * store file that is damaged (no sound database), a link, or in a directory
 * another user owns or others may write is never written: loads fail (1009 for
 * a damaged file, 5 otherwise) and saves fail. A save is one unit: a load sees
 * a record as one save wrote it, or fails (1009 for a record that a save ended
 * halfway left torn). */

/* Saves the record as one unit. 1 when every write succeeded, else 0 (stops at
 * the first failure; the values written before it stay stored). */
int32_t TQX5903_CALL TQX5903_SaveParaAD(TQX5903_HANDLE hDevice, const ADPara *pPara);
/* Fills the record from the store, defaults for absent values. 1; 0 for a null
 * pPara, or when the store could not be read (locked past the wait, unreadable):
 * the defaults in the record may then stand for stored values. */
int32_t TQX5903_CALL TQX5903_LoadParaAD(TQX5903_HANDLE hDevice, ADPara *pPara);
/* Deletes the stored record and fills pPara with the defaults. Always 1 (0 for a
 * null pPara). A damaged store file is first renamed aside, to
 * TQX5903.sqlite3.damaged-<UTC time> beside it, and an empty store started:
 * this is how a user recovers from one. */
int32_t TQX5903_CALL TQX5903_ResetParaAD(TQX5903_HANDLE hDevice, ADPara *pPara);
/* The stored integer named pszName, or nDefault (also when the store could not
 * be read: the last error then tells why). */
int32_t TQX5903_CALL TQX5903_LoadParaInt(TQX5903_HANDLE hDevice, const char *pszName, int32_t nDefault);
/* Stores an integer under pszName. 1 / 0. */
int32_t TQX5903_CALL TQX5903_SaveParaInt(TQX5903_HANDLE hDevice, const char *pszName, int32_t nValue);
/* Stores a text under pszName (the same name as an integer replaces it). 1 / 0. */
int32_t TQX5903_CALL TQX5903_SaveParaString(TQX5903_HANDLE hDevice, const char *pszName, const char *pszText);
/* Copies the stored text named pszName, or pszDefault, with its zero into
 * pszBuffer (which must hold it). 1; 0 for a null pszBuffer, or when the store
 * could not be read (pszBuffer then holds pszDefault). */
int32_t TQX5903_CALL TQX5903_LoadParaString(TQX5903_HANDLE hDevice, const char *pszName, char *pszBuffer,
                               const char *pszDefault);

/* ---- File objects ---------------------------------------------------------- */
/* nMode = access (0 read, 1 write, 2 read/write) + sharing (0x00/0x10 exclusive,
 * 0x20 deny write, 0x30 deny read, 0x40 deny none) + 0x0080 not inherited by
 * child processes (close-on-exec) + 0x1000 create/empty (+0x2000 keep an
 * existing file). Sharing is enforced among openers that use this library.
 * The names below add up to an nMode, e.g.
 * TQX5903_FILE_WRITE | TQX5903_FILE_SHARE_DENY_WRITE | TQX5903_FILE_CREATE. */
#define TQX5903_FILE_READ 0x0000              /* access: read only */
#define TQX5903_FILE_WRITE 0x0001             /* access: write only */
#define TQX5903_FILE_READ_WRITE 0x0002        /* access: read and write */
#define TQX5903_FILE_SHARE_EXCLUSIVE 0x0010   /* nobody else reads or writes (as 0) */
#define TQX5903_FILE_SHARE_DENY_WRITE 0x0020  /* others may read, not write */
#define TQX5903_FILE_SHARE_DENY_READ 0x0030   /* others may write, not read */
#define TQX5903_FILE_SHARE_DENY_NONE 0x0040   /* others may read and write */
#define TQX5903_FILE_NO_INHERIT 0x0080        /* not inherited by child processes */
#define TQX5903_FILE_CREATE 0x1000            /* create; an existing file is emptied */
#define TQX5903_FILE_NO_TRUNCATE 0x2000       /* with CREATE: keep an existing file */

/* Opens a file. The file object; 0 for a bad device handle; -1 when the name is
 * null (logs) or the file cannot be opened. */
TQX5903_HANDLE TQX5903_CALL TQX5903_CreateFileObject(TQX5903_HANDLE hDevice, const char *pszFileName,
                                        int32_t nMode);
/* Writes nBytes at the current position. 1 / 0 (logs). */
int32_t TQX5903_CALL TQX5903_WriteFile(TQX5903_HANDLE hFileObject, const void *pData, uint32_t nBytes);
/* Sets the position to nOffset, then reads up to nBytes into pData (bytes beyond
 * the end keep their contents). 1 / 0 (logs). */
int32_t TQX5903_CALL TQX5903_ReadFile(TQX5903_HANDLE hFileObject, void *pData, int32_t nOffset, uint32_t nBytes);
/* Length of the file in bytes (saturated at 0xFFFFFFFF); 0 for a bad handle (logs). */
uint32_t TQX5903_CALL TQX5903_GetFileLength(TQX5903_HANDLE hFileObject);
/* Sets the position to nOffset from the start. 1 / 0. */
int32_t TQX5903_CALL TQX5903_SetFileOffset(TQX5903_HANDLE hFileObject, int32_t nOffset);
/* Closes the file and frees the object. 1 / 0. */
int32_t TQX5903_CALL TQX5903_ReleaseFile(TQX5903_HANDLE hFileObject);

/* ---- Host services --------------------------------------------------------- */

/* Free bytes of the volume holding pszDirectory; -1 on failure or a null path. */
int64_t TQX5903_CALL TQX5903_GetDiskFreeBytes(const char *pszDirectory);
/* Creates a thread that runs pStartRoutine once resumed with
 * TQX5903_ResumeVBThread; *phThread receives its handle (null on failure). 1 / 0.
 * On Windows the handle is the system's thread handle: ResumeThread,
 * GetExitCodeThread and CloseHandle work on it as well.
 * A library unloaded (dlclose) while such a thread still runs stays loaded,
 * and writes its error log, until the process ends. */
int32_t TQX5903_CALL TQX5903_CreateVBThread(TQX5903_HANDLE *phThread, TQX5903_THREAD_ROUTINE pStartRoutine);
/* Lets a thread made by TQX5903_CreateVBThread run. 1 / 0. */
int32_t TQX5903_CALL TQX5903_ResumeVBThread(TQX5903_HANDLE hThread);
/* Ends the thread from outside (exit code 259 while it runs). 1 / 0. A thread
 * waiting in TQX5903_WaitSystemEvent or TQX5903_getch gives the wait up and
 * ends; one inside another call of this library ends when that call returns,
 * and the result is 0 (last error 1460) when that takes more than 2 seconds,
 * the end then still pending. */
int32_t TQX5903_CALL TQX5903_TerminateVBThread(TQX5903_HANDLE hThread);
/* Releases a thread handle (the thread itself goes on if still running). 1 / 0.
 * On Windows the system may give a released handle's value to a later thread. */
int32_t TQX5903_CALL TQX5903_ReleaseVBThread(TQX5903_HANDLE hThread);
/* Creates an auto-reset event, initially not set; the handle is the system's
 * own: an eventfd descriptor usable with poll/read/write on Linux, an event
 * handle for WaitForSingleObject on Windows. Null when none was created. */
TQX5903_HANDLE TQX5903_CALL TQX5903_CreateSystemEvent(void);
/* Sets the event: one waiter passes, then it resets itself. 1 / 0. */
int32_t TQX5903_CALL TQX5903_SetSystemEvent(TQX5903_HANDLE hEvent);
/* Waits up to nTimeoutMs (negative: for ever) for the event. 1 set, 0 timeout or failure
 * (also when the event is released while the wait runs: the wait then ends at once). */
int32_t TQX5903_CALL TQX5903_WaitSystemEvent(TQX5903_HANDLE hEvent, int32_t nTimeoutMs);
/* Closes an event of this library. 1 / 0 (not one of ours, or already closed). */
int32_t TQX5903_CALL TQX5903_ReleaseSystemEvent(TQX5903_HANDLE hEvent);
/* Nonzero when a key is waiting on the terminal of standard input; never waits.
 * Without a terminal: nonzero when a byte of standard input is there to read
 * (0 at its end). */
int32_t TQX5903_CALL TQX5903_kbhit(void);
/* Waits for the next key on the terminal of standard input, unechoed; its code
 * (one byte per call; an arrow key gives its escape sequence). Without a
 * terminal: the next byte of standard input, or -1 at its end.
 * From the first TQX5903_kbhit (in the foreground) or TQX5903_getch on a
 * terminal until the program ends, the terminal echoes no key and gives each at once (so lines the program
 * reads from standard input are not echoed either); its settings come back at
 * unload or exit, on SIGINT, SIGTERM, SIGHUP, SIGQUIT and while stopped by Ctrl-Z
 * (handlers only where the program kept the default action). */
int32_t TQX5903_CALL TQX5903_getch(void);
/* Busy-waits more than nMicroseconds on the monotonic clock. 1; 0 for a bad device handle. */
int32_t TQX5903_CALL TQX5903_DelayTimeUs(TQX5903_HANDLE hDevice, int32_t nMicroseconds);

#ifdef __cplusplus
}
#endif

#endif /* TQX5903_H */
