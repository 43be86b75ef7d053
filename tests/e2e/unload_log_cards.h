/* Virtual cards for unload_log_calls: `tqx5903 sim` as a process of the
 * program's own, in the program's card place (its environment). One file per
 * platform implements these; the build picks it. */
#ifndef UNLOAD_LOG_CARDS_H
#define UNLOAD_LOG_CARDS_H

/* Starts `tool sim` with the arguments (a null-terminated list after "sim")
 * and waits until it says "ready". 1 then; 0 when it could not be started or
 * ended first. The server also ends when this process does. */
int startCards(const char *tool, const char *const *simArguments);

/* Stops the server and waits until it has ended. 1 when it ended as told. */
int stopCards(void);

#endif
