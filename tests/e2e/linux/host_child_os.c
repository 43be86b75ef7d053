/* host_child's operating system on Linux: /proc for what the process holds,
 * poll and read for standard input, a SIGINT handler. */
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tests/e2e/host_child_os.h"

static long entriesOf(const char *directory) {
    DIR *d = opendir(directory);
    if (d == NULL) return -1;
    long n = 0;
    while (readdir(d) != NULL) ++n;
    closedir(d);
    return n - 2; /* "." and ".." */
}

void childStart(void) {}

int childChangeDirectory(const char *directory) { return chdir(directory); }

void childReadInputToEnd(void) {
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

void childWaitForInput(void) {
    struct pollfd p = {0, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
    }
}

static void onInterrupt(int signal) {
    (void)signal;
    static const char text[] = "interrupted\n";
    (void)!write(1, text, sizeof text - 1);
}

void childOwnInterrupt(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigaction(SIGINT, &action, NULL);
}

long childOpenDescriptors(void) { return entriesOf("/proc/self/fd") - 1; /* the directory's own */ }

long childAddressSpaceKiB(void) {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == NULL) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != NULL)
        if (sscanf(line, "VmSize: %ld", &kib) == 1) break;
    fclose(f);
    return kib;
}

long childThreads(void) { return entriesOf("/proc/self/task"); }

/* A thread whose routine has returned still takes its last steps, and on a
 * busy machine many can be on their way out at once. What they hold then is
 * what stays. */
void childWaitForThreadsAtMost(long most) {
    for (int i = 0; i < 5000 && childThreads() > most; ++i) usleep(1000);
}
