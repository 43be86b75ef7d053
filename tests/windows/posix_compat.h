// The few POSIX calls of the portable tests' fixtures, for the Windows build
// of those tests (force-included there; the library itself uses none).
#pragma once

#include <direct.h>
#include <errno.h>
#include <process.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
// The trailing XXXXXX become a name of this process's own that no directory
// has yet (_mktemp would run out after 26 names per pattern).
inline char* mkdtemp(char* pattern) {
    const size_t length = strlen(pattern);
    if (length < 6 || strcmp(pattern + length - 6, "XXXXXX") != 0) return nullptr;
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const unsigned n = (static_cast<unsigned>(_getpid()) * 7919u + counter++) % 2176782336u;  // 36^6
        unsigned v = n;
        for (size_t i = 0; i < 6; ++i, v /= 36) pattern[length - 1 - i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
        if (_mkdir(pattern) == 0) return pattern;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}
inline int setenv(const char* name, const char* value, int /*overwrite*/) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
inline time_t timegm(struct tm* t) { return _mkgmtime(t); }
// Only the form "%Y/%m/%d %H:%M:%S" that the tests read.
inline const char* strptime(const char* text, const char* format, struct tm* t) {
    if (strcmp(format, "%Y/%m/%d %H:%M:%S") != 0) return nullptr;
    int consumed = 0;
    if (sscanf(text, "%d/%d/%d %d:%d:%d%n", &t->tm_year, &t->tm_mon, &t->tm_mday, &t->tm_hour, &t->tm_min,
               &t->tm_sec, &consumed) != 6)
        return nullptr;
    t->tm_year -= 1900;
    t->tm_mon -= 1;
    return text + consumed;
}
#endif
