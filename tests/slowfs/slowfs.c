/*
 * slowfs: a file system for tests and benchmarks that passes every call to a
 * folder below it, and answers each metadata call (lookup, getattr, open,
 * create, release, rename, readdir, mkdir, unlink, ...) only after a set
 * delay: the round trip to a metadata server that each such call costs on a
 * cluster file system (Lustre, GPFS, NFS: 0.5-2 ms). Reads and writes of
 * data pass at once. The kernel caches no name (every lookup reaches the
 * delay), and an attribute for a second at most, and --seconds keeps every file time to the
 * whole second, as file systems with coarse times do. Writes go to the
 * kernel's page cache, as an NFS or Lustre client's do, and reach the
 * folder below at close, fsync or writeback; --write-through sends each
 * write() to it at once.
 *
 *   slowfs BACKING MOUNTPOINT [-f] [--delay-us=500] [--seconds] [--write-through]
 *
 * Reading MOUNTPOINT/.slowfs-counts gives the metadata calls served so
 * far, by kind ("getattr 120\n..."), without delay and uncounted.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum call { GETATTR, OPEN, CREATE, RELEASE, RENAME, READDIR, OPENDIR, MKDIR, UNLINK, RMDIR, LINK, SETATTR, CALLS };
static const char *call_names[CALLS] = {"getattr", "open",  "create", "release", "rename", "readdir",
                                        "opendir", "mkdir", "unlink", "rmdir",   "link",   "setattr"};
static unsigned long counts[CALLS];

static struct options {
    char *backing;
    unsigned delay_us;
    int seconds;
    int write_through;
} options = {NULL, 500, 0, 0};

static int backing_fd = -1;
static const char counts_name[] = "/.slowfs-counts";

static void metadata_call(enum call call) {
    __atomic_add_fetch(&counts[call], 1, __ATOMIC_RELAXED);
    if (options.delay_us) {
        struct timespec wait = {options.delay_us / 1000000, (long)(options.delay_us % 1000000) * 1000};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
}

/* The path below the backing folder: "." for the root. */
static const char *below(const char *path) { return path[1] ? path + 1 : "."; }

static int failed(void) { return -errno; }

static void coarse_times(struct stat *status) {
    if (!options.seconds) return;
    status->st_atim.tv_nsec = 0;
    status->st_mtim.tv_nsec = 0;
    status->st_ctim.tv_nsec = 0;
}

static void *slow_init(struct fuse_conn_info *conn, struct fuse_config *config) {
    if (!options.write_through && (conn->capable & FUSE_CAP_WRITEBACK_CACHE)) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    else options.write_through = 1;
    config->use_ino = 1;  /* the backing folder's inode numbers, as a stat() below it gives them */
    /* Every name looked up again (a LOOKUP round trip per component, as
     * an NFS client's after close-to-open, or Lustre's); the attributes a
     * lookup brought kept for a second, as an NFS client keeps them, so
     * that a stat() is one round trip, not two, and an append through the
     * page cache finds the file's end without one. */
    config->entry_timeout = 0;
    config->attr_timeout = options.write_through ? 0 : 1;
    config->negative_timeout = 0;
    return NULL;
}

static int counts_text(char *out, size_t room) {
    size_t used = 0;
    for (int call = 0; call < CALLS && used < room; ++call) {
        used += (size_t)snprintf(out + used, room - used, "%s %lu\n", call_names[call],
                                 __atomic_load_n(&counts[call], __ATOMIC_RELAXED));
    }
    return (int)(used < room ? used : room);
}

static int slow_getattr(const char *path, struct stat *status, struct fuse_file_info *file) {
    if (strcmp(path, counts_name) == 0) {
        memset(status, 0, sizeof *status);
        status->st_mode = S_IFREG | 0444;
        status->st_nlink = 1;
        status->st_size = 4096;
        return 0;
    }
    metadata_call(GETATTR);
    const int result = file ? fstat((int)file->fh, status) : fstatat(backing_fd, below(path), status, AT_SYMLINK_NOFOLLOW);
    if (result != 0) return failed();
    coarse_times(status);
    return 0;
}

static int slow_readlink(const char *path, char *out, size_t size) {
    metadata_call(GETATTR);
    const ssize_t length = readlinkat(backing_fd, below(path), out, size - 1);
    if (length < 0) return failed();
    out[length] = '\0';
    return 0;
}

static int slow_mkdir(const char *path, mode_t mode) {
    metadata_call(MKDIR);
    return mkdirat(backing_fd, below(path), mode) == 0 ? 0 : failed();
}

static int slow_unlink(const char *path) {
    metadata_call(UNLINK);
    return unlinkat(backing_fd, below(path), 0) == 0 ? 0 : failed();
}

static int slow_rmdir(const char *path) {
    metadata_call(RMDIR);
    return unlinkat(backing_fd, below(path), AT_REMOVEDIR) == 0 ? 0 : failed();
}

static int slow_symlink(const char *target, const char *path) {
    metadata_call(LINK);
    return symlinkat(target, backing_fd, below(path)) == 0 ? 0 : failed();
}

static int slow_rename(const char *from, const char *to, unsigned int flags) {
    metadata_call(RENAME);
    return renameat2(backing_fd, below(from), backing_fd, below(to), flags) == 0 ? 0 : failed();
}

static int slow_link(const char *from, const char *to) {
    metadata_call(LINK);
    return linkat(backing_fd, below(from), backing_fd, below(to), 0) == 0 ? 0 : failed();
}

static int slow_chmod(const char *path, mode_t mode, struct fuse_file_info *file) {
    metadata_call(SETATTR);
    const int result = file ? fchmod((int)file->fh, mode) : fchmodat(backing_fd, below(path), mode, 0);
    return result == 0 ? 0 : failed();
}

static int slow_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *file) {
    metadata_call(SETATTR);
    const int result = file ? fchown((int)file->fh, uid, gid)
                            : fchownat(backing_fd, below(path), uid, gid, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : failed();
}

static int slow_truncate(const char *path, off_t size, struct fuse_file_info *file) {
    metadata_call(SETATTR);
    if (file) return ftruncate((int)file->fh, size) == 0 ? 0 : failed();
    const int fd = openat(backing_fd, below(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failed();
    const int result = ftruncate(fd, size) == 0 ? 0 : failed();
    close(fd);
    return result;
}

static int slow_utimens(const char *path, const struct timespec times[2], struct fuse_file_info *file) {
    metadata_call(SETATTR);
    struct timespec kept[2] = {times[0], times[1]};
    if (options.seconds) {
        for (int i = 0; i < 2; ++i)
            if (kept[i].tv_nsec != UTIME_NOW && kept[i].tv_nsec != UTIME_OMIT) kept[i].tv_nsec = 0;
    }
    const int result = file ? futimens((int)file->fh, kept) : utimensat(backing_fd, below(path), kept, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : failed();
}

/* With the page cache in between, the kernel keeps a file's end and may
 * read a page before it writes part of it: the file below is opened for
 * reading too, and without O_APPEND. */
static int flags_below(int flags) {
    if (options.write_through) return flags;
    if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    return flags & ~O_APPEND;
}

static int slow_open(const char *path, struct fuse_file_info *file) {
    if (strcmp(path, counts_name) == 0) {
        file->direct_io = 1;
        file->fh = (uint64_t)-1;
        return 0;
    }
    metadata_call(OPEN);
    const int fd = openat(backing_fd, below(path), flags_below(file->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) return failed();
    file->fh = (uint64_t)fd;
    return 0;
}

static int slow_create(const char *path, mode_t mode, struct fuse_file_info *file) {
    metadata_call(CREATE);
    const int fd = openat(backing_fd, below(path), flags_below(file->flags) | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return failed();
    file->fh = (uint64_t)fd;
    return 0;
}

static int slow_read(const char *path, char *out, size_t size, off_t offset, struct fuse_file_info *file) {
    if (file->fh == (uint64_t)-1 && strcmp(path, counts_name) == 0) {
        char text[1024];
        const int length = counts_text(text, sizeof text);
        if (offset >= length) return 0;
        const size_t taken = (size_t)(length - offset) < size ? (size_t)(length - offset) : size;
        memcpy(out, text + offset, taken);
        return (int)taken;
    }
    const ssize_t got = pread((int)file->fh, out, size, offset);
    return got < 0 ? failed() : (int)got;
}

static int slow_write(const char *path, const char *data, size_t size, off_t offset, struct fuse_file_info *file) {
    (void)path;
    /* Through the page cache, the kernel gives every write its offset;
     * else an O_APPEND write goes to the end the folder below knows. */
    const ssize_t put = (options.write_through && (file->flags & O_APPEND)) ? write((int)file->fh, data, size)
                                                                            : pwrite((int)file->fh, data, size, offset);
    return put < 0 ? failed() : (int)put;
}

static int slow_statfs(const char *path, struct statvfs *status) {
    (void)path;
    return fstatvfs(backing_fd, status) == 0 ? 0 : failed();
}

static int slow_release(const char *path, struct fuse_file_info *file) {
    (void)path;
    if (file->fh == (uint64_t)-1) return 0;
    metadata_call(RELEASE);
    close((int)file->fh);
    return 0;
}

static int slow_fsync(const char *path, int data_only, struct fuse_file_info *file) {
    (void)path;
    return (data_only ? fdatasync((int)file->fh) : fsync((int)file->fh)) == 0 ? 0 : failed();
}

static int slow_opendir(const char *path, struct fuse_file_info *file) {
    metadata_call(OPENDIR);
    const int fd = openat(backing_fd, below(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed();
    DIR *folder = fdopendir(fd);
    if (!folder) {
        close(fd);
        return failed();
    }
    file->fh = (uint64_t)(uintptr_t)folder;
    return 0;
}

static int slow_readdir(const char *path, void *out, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *file,
                        enum fuse_readdir_flags flags) {
    (void)path;
    (void)flags;
    metadata_call(READDIR);
    DIR *folder = (DIR *)(uintptr_t)file->fh;
    if (offset == 0) rewinddir(folder);
    else seekdir(folder, offset);
    for (struct dirent *entry; (entry = readdir(folder)) != NULL;) {
        struct stat status;
        memset(&status, 0, sizeof status);
        status.st_ino = entry->d_ino;
        status.st_mode = (mode_t)(DTTOIF(entry->d_type));
        if (fill(out, entry->d_name, &status, telldir(folder), 0)) break;
    }
    return 0;
}

static int slow_releasedir(const char *path, struct fuse_file_info *file) {
    (void)path;
    closedir((DIR *)(uintptr_t)file->fh);
    return 0;
}

static int slow_access(const char *path, int mask) {
    metadata_call(GETATTR);
    return faccessat(backing_fd, below(path), mask, AT_EACCESS) == 0 ? 0 : failed();
}

static const struct fuse_operations operations = {
    .init = slow_init,
    .getattr = slow_getattr,
    .readlink = slow_readlink,
    .mkdir = slow_mkdir,
    .unlink = slow_unlink,
    .rmdir = slow_rmdir,
    .symlink = slow_symlink,
    .rename = slow_rename,
    .link = slow_link,
    .chmod = slow_chmod,
    .chown = slow_chown,
    .truncate = slow_truncate,
    .utimens = slow_utimens,
    .open = slow_open,
    .create = slow_create,
    .read = slow_read,
    .write = slow_write,
    .statfs = slow_statfs,
    .release = slow_release,
    .fsync = slow_fsync,
    .opendir = slow_opendir,
    .readdir = slow_readdir,
    .releasedir = slow_releasedir,
    .access = slow_access,
};

#define OPTION(text, field, value) {text, offsetof(struct options, field), value}
static const struct fuse_opt option_table[] = {
    OPTION("--delay-us=%u", delay_us, 0),
    OPTION("--seconds", seconds, 1),
    OPTION("--write-through", write_through, 1),
    FUSE_OPT_END,
};

static int take_backing(void *data, const char *arg, int key, struct fuse_args *args) {
    (void)data;
    (void)args;
    if (key == FUSE_OPT_KEY_NONOPT && options.backing == NULL) {
        options.backing = strdup(arg);
        return 0;  /* taken: the mount point is fuse's */
    }
    return 1;
}

int main(int argc, char *argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &options, option_table, take_backing) != 0) return 2;
    if (options.backing == NULL) {
        fprintf(stderr, "usage: slowfs BACKING MOUNTPOINT [-f] [--delay-us=500] [--seconds] [--write-through]\n");
        return 2;
    }
    backing_fd = open(options.backing, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing_fd < 0) {
        fprintf(stderr, "slowfs: can't open the backing folder %s: %s\n", options.backing, strerror(errno));
        return 2;
    }
    umask(0);
    const int status = fuse_main(args.argc, args.argv, &operations, NULL);
    fuse_opt_free_args(&args);
    return status;
}
