/* What host_unload (host_unload.c) needs of its operating system, one file
 * per platform beside this one (linux/host_unload_os.c,
 * windows/host_unload_os.cpp). */
#ifndef TQX_TESTS_E2E_HOST_UNLOAD_OS_H
#define TQX_TESTS_E2E_HOST_UNLOAD_OS_H

typedef void (*UnloadFunction)(void);

/* The library at `file` (a path of the build), loaded; NULL when it cannot
 * be. */
void *unloadLoad(const char *file);
/* Its function `name`, or NULL. */
UnloadFunction unloadSymbol(void *library, const char *name);
/* Unloads it (dlclose, FreeLibrary). */
void unloadFree(void *library);
void unloadSleepMs(long ms);
/* Ends the program abnormally after `seconds`, should it still run. */
void unloadEndAfter(unsigned seconds);

#endif
