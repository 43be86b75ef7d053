/*
 * acquire.c - the typical TQX5903 acquisition, in plain C.
 *
 * A worker thread starts the acquisition and reads sample words in a loop
 * into its own buffer while the main thread controls it: it waits until the
 * worker has what it wants (or a time limit passes) and stops it with
 * TQX5903_ReleaseDeviceAD, which is made to be called while the worker may
 * still be waiting inside the library.
 *
 * The start is on the worker too: TQX5903_InitDeviceAD reads and discards
 * the card's first 512 samples, which takes 512 sample periods (51 s at 10
 * samples per second), and the time limit covers that wait as well: a
 * release from the main thread ends it at once.
 *
 *   acquire [LOGICAL_ID [FIRST_CHANNEL LAST_CHANNEL [FREQUENCY_HZ [WORDS [LIMIT_S]]]]]
 *
 * Defaults: card 0, channels 8 to 11 (the virtual card's test sines),
 * 80000 samples per second over all channels, 40000 words (half a second),
 * and a time limit of one second plus twice the time the start and the
 * words take. Prints per channel the number of samples, the minimum,
 * maximum and mean code. Exit status 0 on success, 1 when a library call
 * failed or the time limit ended the acquisition early, 2 for bad
 * arguments.
 *
 * Build: cc acquire.c $(pkg-config --cflags --libs tqx5903) -pthread
 * Try it without hardware: tqx5903 sim --card 0 &   then   ./acquire
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "TQX5903.h"

#define CHUNK_WORDS 4096   /* words per TQX5903_ReadDeviceAD call */
#define CHANNELS 16

/* What the worker thread shares with the main thread. The main thread reads
 * the counters only after joining the worker, so they need no lock; the
 * `done` flag tells the controller it may stop early. */
struct Worker {
    TQX5903_HANDLE card;
    ADPara para;           /* the parameters to start with */
    int startFailed;       /* TQX5903_InitDeviceAD failed */
    uint64_t wanted;       /* words to read */
    uint64_t read;         /* words read so far */
    int failed;            /* a read failed */
    char failure[256];     /* its logged message */
    uint32_t lastError;
    /* Per channel statistics of the codes (a word is channel << 12 | code). */
    uint64_t count[CHANNELS];
    uint32_t min[CHANNELS], max[CHANNELS];
    uint64_t sum[CHANNELS];
    uint16_t buffer[CHUNK_WORDS]; /* reused for every read */
    pthread_mutex_t lock;  /* guards done, started and stopping */
    pthread_cond_t finished;
    int done;
    int started;           /* TQX5903_InitDeviceAD has returned */
    int stopping;          /* the main thread has begun to stop */
};

static int stopping(struct Worker *w) {
    pthread_mutex_lock(&w->lock);
    int result = w->stopping;
    pthread_mutex_unlock(&w->lock);
    return result;
}

static void *readLoop(void *argument) {
    struct Worker *w = argument;
    uint16_t *buffer = w->buffer;
    if (!TQX5903_InitDeviceAD(w->card, &w->para)) {
        w->lastError = TQX5903_GetLastErrorEx("TQX5903_InitDeviceAD", w->failure);
        w->startFailed = 1;
    }
    pthread_mutex_lock(&w->lock);
    w->started = 1;
    pthread_mutex_unlock(&w->lock);
    /* A stop during the start leaves the card on the release clock: its
     * samples are not the acquisition's. */
    while (!w->startFailed && !stopping(w) && w->read < w->wanted) {
        uint64_t left = w->wanted - w->read;
        uint32_t words = left < CHUNK_WORDS ? (uint32_t)left : CHUNK_WORDS;
        uint32_t got = 0;
        int ok = TQX5903_ReadDeviceAD(w->card, buffer, words, &got);
        if (!ok) {
            /* The last-error value belongs to this thread: ask here. */
            w->lastError = TQX5903_GetLastErrorEx("TQX5903_ReadDeviceAD", w->failure);
            w->failed = 1;
        }
        for (uint32_t i = 0; i < got; ++i) {
            unsigned channel = buffer[i] >> 12, code = buffer[i] & 0x0FFF;
            if (w->count[channel] == 0 || code < w->min[channel]) w->min[channel] = code;
            if (w->count[channel] == 0 || code > w->max[channel]) w->max[channel] = code;
            w->count[channel]++;
            w->sum[channel] += code;
        }
        w->read += got;
        if (!ok) break;
    }
    pthread_mutex_lock(&w->lock);
    w->done = 1;
    pthread_cond_signal(&w->finished);
    pthread_mutex_unlock(&w->lock);
    return NULL;
}

static int reportFailure(const char *function, const char *loggedAs) {
    char message[256];
    uint32_t code = TQX5903_GetLastErrorEx(loggedAs, message);
    /* The library's text ends with the function's name in brackets, right
     * after the message: shown apart from it. */
    const char *name = strrchr(message, '[');
    int length = name != NULL && name > message && name[-1] != ' ' ? (int)(name - message) : (int)strlen(message);
    fprintf(stderr, "acquire: %s failed: %.*s%s%s (last error %u)\n", function, length, message,
            message[length] != '\0' ? " " : "", message + length, (unsigned)code);
    return 1;
}

static int parse(const char *text, long min, long max, long *value) {
    char *end = NULL;
    long v = strtol(text, &end, 0);
    if (end == text || *end != '\0' || v < min || v > max) return 0;
    *value = v;
    return 1;
}

int main(int argc, char **argv) {
    long logicalId = 0, first = 8, last = 11, rate = 80000, words = 40000, limit = -1;
    if (argc > 7 || (argc > 1 && !parse(argv[1], 0, 31, &logicalId)) || argc == 3 ||
        (argc > 3 && (!parse(argv[2], 0, 15, &first) || !parse(argv[3], first, 15, &last))) ||
        (argc > 4 && !parse(argv[4], 1, 40000000, &rate)) ||
        (argc > 5 && !parse(argv[5], 1, 100000000, &words)) ||
        (argc > 6 && !parse(argv[6], 1, 100000000, &limit))) {
        fprintf(stderr, "usage: acquire [LOGICAL_ID [FIRST_CHANNEL LAST_CHANNEL [FREQUENCY_HZ [WORDS [LIMIT_S]]]]]\n");
        return 2;
    }
    /* The start's 512 discarded samples and the words, twice over, and a second. */
    if (limit < 0) limit = 1 + 2 * (512 + words) / rate;

    /* -1: no card at that position; 0: the card refused its configuration. */
    TQX5903_HANDLE card = TQX5903_CreateDevice((int32_t)logicalId);
    if (card == TQX5903_INVALID_HANDLE || card == NULL) {
        reportFailure("TQX5903_CreateDevice", "TQX5903_CreateDevice");
        if (card == TQX5903_INVALID_HANDLE)
            fprintf(stderr, "acquire: no card %ld. Without hardware, run 'tqx5903 sim --card 0' in another\n"
                            "terminal and try again.\n", logicalId);
        return 1;
    }

    /* Start from the card's stored parameters (or the defaults) and change
     * only what this program is about. */
    ADPara para;
    TQX5903_LoadParaAD(card, &para);
    para.FirstChannel = (int32_t)first;
    para.LastChannel = (int32_t)last;
    para.Frequency = (int32_t)rate;
    para.ADMode = 0;      /* continuous, no groups */
    para.TriggerMode = 0; /* start at once */

    static struct Worker w; /* large: not on the stack */
    memset(&w, 0, sizeof w);
    w.card = card;
    w.para = para;
    w.wanted = (uint64_t)words;
    pthread_mutex_init(&w.lock, NULL);
    pthread_cond_init(&w.finished, NULL);

    /* The time limit counts from here, before the start. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += (time_t)limit;
    pthread_t reader;
    if (pthread_create(&reader, NULL, readLoop, &w) != 0) {
        fprintf(stderr, "acquire: cannot start the reader thread\n");
        TQX5903_ReleaseDevice(card);
        return 1;
    }

    /* The controller: wait for the worker until the time limit, then stop
     * the card. If the worker still waits in the library (in the start or
     * in a read), the release drains that read and it returns. */
    int timedOut = 0;
    pthread_mutex_lock(&w.lock);
    while (!w.done)
        if (pthread_cond_timedwait(&w.finished, &w.lock, &deadline) != 0) {
            timedOut = !w.done;
            break;
        }
    w.stopping = 1;
    pthread_mutex_unlock(&w.lock);

    int status = 0;
    if (!TQX5903_ReleaseDeviceAD(card)) status = reportFailure("TQX5903_ReleaseDeviceAD", "TQX5903_ReleaseDeviceAD");
    /* A release that lands before the start command is sent is undone by
     * it (the start carries the parameters): while the worker is still in
     * the start, release again every 100 ms, and once more at the end. */
    pthread_mutex_lock(&w.lock);
    int stoppedInStart = !w.started;
    while (!w.done) {
        struct timespec soon;
        clock_gettime(CLOCK_REALTIME, &soon);
        soon.tv_nsec += 100 * 1000 * 1000;
        if (soon.tv_nsec >= 1000000000L) {
            soon.tv_sec += 1;
            soon.tv_nsec -= 1000000000L;
        }
        if (pthread_cond_timedwait(&w.finished, &w.lock, &soon) != 0 && !w.done && !w.started) {
            pthread_mutex_unlock(&w.lock);
            TQX5903_ReleaseDeviceAD(card);
            pthread_mutex_lock(&w.lock);
        }
    }
    pthread_mutex_unlock(&w.lock);
    pthread_join(reader, NULL);
    if (stoppedInStart) TQX5903_ReleaseDeviceAD(card);
    if (w.startFailed) {
        fprintf(stderr, "acquire: TQX5903_InitDeviceAD failed: %s (last error %u)\n", w.failure,
                (unsigned)w.lastError);
        status = 1;
    } else if (w.failed && w.read < w.wanted) {
        fprintf(stderr, "acquire: TQX5903_ReadDeviceAD failed: %s (last error %u)\n", w.failure,
                (unsigned)w.lastError);
        status = 1;
    } else if (timedOut && w.read < w.wanted) {
        fprintf(stderr, "acquire: the time limit of %ld s ended the acquisition after %llu of %ld words\n", limit,
                (unsigned long long)w.read, words);
        status = 1;
    }

    printf("card %ld: %llu words from channels %ld-%ld at %ld samples/s\n", logicalId,
           (unsigned long long)w.read, first, last, rate);
    printf("channel  samples      min      max     mean  (codes)\n");
    for (long ch = first; ch <= last; ++ch) {
        double mean = w.count[ch] ? (double)w.sum[ch] / (double)w.count[ch] : 0.0;
        printf("ch%-5ld %8llu %8u %8u %8.1f\n", ch, (unsigned long long)w.count[ch], w.min[ch], w.max[ch], mean);
    }

    if (!TQX5903_ReleaseDevice(card)) status = reportFailure("TQX5903_ReleaseDevice", "TQX5903_ReleaseDevice");
    pthread_cond_destroy(&w.finished);
    pthread_mutex_destroy(&w.lock);
    return status;
}
