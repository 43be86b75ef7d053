/* What host_child (host_child.c) needs of its operating system, one file per
 * platform beside this one (linux/host_child_os.c, windows/host_child_os.c). */
#ifndef TQX_TESTS_E2E_HOST_CHILD_OS_H
#define TQX_TESTS_E2E_HOST_CHILD_OS_H

/* What the platform needs of the program before its first command: on
 * Windows the registry key that the test gives its children as their current
 * user's. */
void childStart(void);
/* 0 once the working directory is `directory`. */
int childChangeDirectory(const char *directory);
/* Reads standard input to its end. */
void childReadInputToEnd(void);
/* Waits until standard input is readable (or at its end), reading nothing. */
void childWaitForInput(void);
/* From now on an interrupt (SIGINT, Ctrl+C) prints "interrupted" and the
 * program goes on. */
void childOwnInterrupt(void);

/* What the process holds of the system, or -1 where the platform does not
 * tell: open descriptors, address space in KiB, running threads. */
long childOpenDescriptors(void);
long childAddressSpaceKiB(void);
long childThreads(void);
/* Waits (up to about 5 s) until no more threads run than `most`. */
void childWaitForThreadsAtMost(long most);

#endif
