/* The floor for one logging call: what any logger must do to have the value
 * in its file when the call returns, and whole whatever happens meanwhile.
 *   metric:         read the clock, format the metric line, open for append,
 *                   write, close;
 *   value:          replace the value file whole: make a temporary file in
 *                   the folder above, write the value, close, rename it over
 *                   PATH-<i> (as each param or tag of a run is its own file);
 *   value-in-place: the old way, for comparison: open PATH-<i> with
 *                   truncation, write, close (a reader can meet it empty).
 * Prints the nanoseconds per call over COUNT calls.
 *   write_limit metric|value|value-in-place PATH COUNT */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void fail(const char *path) {
    perror(path);
    exit(1);
}

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "metric") != 0 && strcmp(argv[1], "value") != 0 &&
                      strcmp(argv[1], "value-in-place") != 0)) {
        fprintf(stderr, "usage: %s metric|value|value-in-place PATH COUNT\n", argv[0]);
        return 2;
    }
    const int metric = strcmp(argv[1], "metric") == 0;
    const int replace = strcmp(argv[1], "value") == 0;
    const char *path = argv[2];
    const long count = atol(argv[3]);
    char scratch[4096];  /* the folder above the file's own, as the run folder is for params/ */
    snprintf(scratch, sizeof scratch, "%s", path);
    char *above = dirname(dirname(scratch));
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < count; ++i) {
        char text[400];
        const int length = metric
            ? snprintf(text, sizeof text, "%lld000 %f %d\n", (long long)time(NULL), 0.5 * (double)i, (int)i)
            : snprintf(text, sizeof text, "value-%ld", i);
        if (metric) {
            const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0666);
            if (fd < 0 || write(fd, text, (size_t)length) != length || close(fd) != 0) fail(path);
            continue;
        }
        char value_path[4096];
        snprintf(value_path, sizeof value_path, "%s-%ld", path, i);
        if (!replace) {
            const int fd = open(value_path, O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0666);
            if (fd < 0 || write(fd, text, (size_t)length) != length || close(fd) != 0) fail(value_path);
            continue;
        }
        char temporary[4096];
        snprintf(temporary, sizeof temporary, "%s/.limit-%ld-%ld.tmp", above, (long)getpid(), i);
        const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 || write(fd, text, (size_t)length) != length || close(fd) != 0) fail(temporary);
        if (rename(temporary, value_path) != 0) fail(value_path);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double ns = (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
    printf("%.1f\n", ns / (double)count);
    return 0;
}
