/* A machine that hiccups: on each CPU given, a SCHED_FIFO thread takes the CPU for BUSY_MS every
 * PERIOD_MS, for SECONDS in all, as a virtual machine's host or a loaded laptop holds processes up.
 *
 *     hiccup SECONDS BUSY_MS PERIOD_MS CPU...
 *
 * Exits 0 when done, 2 on bad arguments, 3 where real time is refused (no CAP_SYS_NICE, no
 * RLIMIT_RTPRIO): a test skips then. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long seconds, busyMs, periodMs;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void* hiccups(void* arg) {
    (void)arg;
    const double end = now() + (double)seconds;
    double next = now();
    while (next < end) {
        const double stop = next + (double)busyMs / 1000.0;
        while (now() < stop) {
        }
        next += (double)periodMs / 1000.0;
        const double wait = next - now();
        if (wait > 0) {
            struct timespec t = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
            nanosleep(&t, NULL);
        }
    }
    return NULL;
}

static int number(const char* text, long low, long high, long* out) {
    char* end;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < low || v > high)
        return 0;
    *out = v;
    return 1;
}

int main(int argc, char** argv) {
    long cpus[64];
    int count = 0;
    if (argc < 5 || argc - 4 > 64 || !number(argv[1], 1, 3600, &seconds) || !number(argv[2], 1, 1000, &busyMs) ||
        !number(argv[3], busyMs + 1, 60000, &periodMs)) {
        fprintf(stderr, "usage: hiccup SECONDS(1-3600) BUSY_MS(1-1000) PERIOD_MS(>BUSY_MS) CPU...\n");
        return 2;
    }
    for (int i = 4; i < argc; ++i)
        if (!number(argv[i], 0, CPU_SETSIZE - 1, &cpus[count++])) {
            fprintf(stderr, "hiccup: not a CPU number: %s\n", argv[i]);
            return 2;
        }
    pthread_t threads[64];
    for (int i = 0; i < count; ++i) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET((int)cpus[i], &set);
        pthread_attr_setaffinity_np(&attr, sizeof set, &set);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        struct sched_param param = {.sched_priority = 50};
        pthread_attr_setschedparam(&attr, &param);
        const int rc = pthread_create(&threads[i], &attr, hiccups, NULL);
        pthread_attr_destroy(&attr);
        if (rc == EPERM) {
            fprintf(stderr, "hiccup: real time refused (needs CAP_SYS_NICE or RLIMIT_RTPRIO)\n");
            return 3;
        }
        if (rc) {
            fprintf(stderr, "hiccup: %s\n", strerror(rc));
            return 1;
        }
    }
    for (int i = 0; i < count; ++i)
        pthread_join(threads[i], NULL);
    return 0;
}
