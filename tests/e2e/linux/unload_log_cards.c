/* The cards' server on Linux: a child process, stopped with SIGTERM, and
 * sent SIGTERM by the kernel should this program end without stopping it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../unload_log_cards.h"

static pid_t server = -1;
static int output = -1;

int startCards(const char *tool, const char *const *simArguments) {
    const char *argv[40];
    int n = 0, out[2];
    char seen[256];
    size_t used = 0;
    const pid_t parent = getpid();

    argv[n++] = tool;
    argv[n++] = "sim";
    while (*simArguments != NULL && n < 39) argv[n++] = *simArguments++;
    argv[n] = NULL;
    if (pipe2(out, O_CLOEXEC) != 0) return 0;
    server = fork();
    if (server == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
        dup2(out[1], 1);
        execv(tool, (char *const *)argv);
        _exit(127);
    }
    close(out[1]);
    output = out[0];
    if (server < 0) return 0;
    for (;;) {
        ssize_t got;
        if (used + 1 >= sizeof seen) used = 0;
        got = read(output, seen + used, sizeof seen - 1 - used);
        if (got <= 0) return 0;
        used += (size_t)got;
        seen[used] = '\0';
        if (strstr(seen, "ready\n") != NULL) return 1;
    }
}

int stopCards(void) {
    int status = 0;
    if (server <= 0) return 0;
    kill(server, SIGTERM);
    while (waitpid(server, &status, 0) < 0) {
    }
    server = -1;
    close(output);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
