/* The floor for one logging call: what any logger must do to have the value
 * in its file when the call returns.
 *   metric: read the clock, format the metric line, open for append, write, close;
 *   value:  open with truncation, write the value, close (PATH-<i> for call i,
 *           as each param or tag of a run is its own file).
 * Prints the nanoseconds per call over COUNT calls.
 *   write_limit metric|value PATH COUNT */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "metric") != 0 && strcmp(argv[1], "value") != 0)) {
        fprintf(stderr, "usage: %s metric|value PATH COUNT\n", argv[0]);
        return 2;
    }
    const int metric = strcmp(argv[1], "metric") == 0;
    const char *path = argv[2];
    const long count = atol(argv[3]);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (metric ? O_APPEND : O_TRUNC);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < count; ++i) {
        char text[400];
        const int length = metric
            ? snprintf(text, sizeof text, "%lld000 %f %d\n", (long long)time(NULL), 0.5 * (double)i, (int)i)
            : snprintf(text, sizeof text, "value-%ld", i);
        char value_path[4096];
        if (!metric) snprintf(value_path, sizeof value_path, "%s-%ld", path, i);
        const int fd = open(metric ? path : value_path, flags, 0666);
        if (fd < 0 || write(fd, text, (size_t)length) != length || close(fd) != 0) {
            perror(path);
            return 1;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double ns = (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
    printf("%.1f\n", ns / (double)count);
    return 0;
}
