/* Fails one chosen I/O call of the process it is preloaded into, so that the tests can walk every
 * write, sync, close, rename, link and mkdir that krfd makes and see what each failure leaves.
 *
 *   KR_IO_FAULT_AT=N       the Nth counted call (1-based, over all threads) fails; 0 or unset: none
 *   KR_IO_FAULT_ERRNO=E    the errno it fails with (default EIO)
 *   KR_IO_FAULT_COUNT=FILE on exit, the number of counted calls is written to FILE
 *
 * Optional narrowing, for a disk that fails for good rather than once:
 *   KR_IO_FAULT_ONWARD=1   every counted call from the Nth on fails, not only the Nth
 *   KR_IO_FAULT_CALLS=L    only the calls named in the comma list L are counted (e.g. "write,pwrite")
 *   KR_IO_FAULT_UNDER=DIR  only calls on a file at or below the absolute directory DIR are counted
 *                          (a descriptor's file as /proc/self/fd names it; a relative path taken
 *                          from the current directory)
 *
 * A failed close still closes the descriptor, as the kernel's close does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_long calls;
static long fail_at;
static int fail_errno = EIO;
static int fail_onward;
static const char *only_calls;
static const char *only_under;

__attribute__((constructor)) static void read_settings(void) {
    const char *at = getenv("KR_IO_FAULT_AT");
    const char *code = getenv("KR_IO_FAULT_ERRNO");
    const char *onward = getenv("KR_IO_FAULT_ONWARD");
    fail_at = at ? atol(at) : 0;
    if (code && atoi(code) > 0) fail_errno = atoi(code);
    fail_onward = onward && atoi(onward) > 0;
    only_calls = getenv("KR_IO_FAULT_CALLS");
    only_under = getenv("KR_IO_FAULT_UNDER");
    if (only_under && only_under[0] != '/') only_under = NULL;
}

__attribute__((destructor)) static void write_count(void) {
    const char *path = getenv("KR_IO_FAULT_COUNT");
    if (!path) return;
    FILE *out = fopen(path, "w");
    if (!out) return;
    fprintf(out, "%ld\n", atomic_load(&calls));
    fclose(out);
}

/* True when the call's name is in KR_IO_FAULT_CALLS (or no list was given). */
static int call_selected(const char *name) {
    if (!only_calls) return 1;
    const size_t length = strlen(name);
    for (const char *item = only_calls; *item;) {
        const char *end = strchr(item, ',');
        const size_t size = end ? (size_t)(end - item) : strlen(item);
        if (size == length && strncmp(item, name, length) == 0) return 1;
        if (!end) break;
        item = end + 1;
    }
    return 0;
}

static int is_under(const char *path) {
    const size_t length = strlen(only_under);
    return strncmp(path, only_under, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

/* The file a descriptor (or AT_FDCWD: the current directory) names, into buffer; 0 when unknown. */
static int directory_of(int fd, char *buffer, size_t size) {
    if (fd == AT_FDCWD) return getcwd(buffer, size) != NULL;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, buffer, size - 1);
    if (got <= 0) return 0;
    buffer[got] = '\0';
    return 1;
}

static int fd_under(int fd) {
    if (!only_under) return 1;
    char path[PATH_MAX];
    return directory_of(fd, path, sizeof path) && is_under(path);
}

static int path_under(int dirfd, const char *path) {
    if (!only_under) return 1;
    if (!path) return 0;
    if (path[0] == '/') return is_under(path);
    char full[PATH_MAX];
    if (!directory_of(dirfd, full, sizeof full)) return 0;
    const size_t used = strlen(full);
    snprintf(full + used, sizeof full - used, "/%s", path);
    return is_under(full);
}

/* True when this call is one to fail; `selected` tells whether the call is counted at all. */
static int should_fail_if(const char *name, int selected) {
    if (!call_selected(name) || !selected) return 0;
    const long n = atomic_fetch_add(&calls, 1) + 1;
    if (fail_at > 0 && (n == fail_at || (fail_onward && n > fail_at))) {
        errno = fail_errno;
        return 1;
    }
    return 0;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void *buf, size_t n) {
    if (should_fail_if("write", fd_under(fd))) return -1;
    return REAL(write)(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    if (should_fail_if("pwrite", fd_under(fd))) return -1;
    return REAL(pwrite)(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
    if (should_fail_if("pwrite64", fd_under(fd))) return -1;
    return REAL(pwrite64)(fd, buf, n, off);
}

int fsync(int fd) {
    if (should_fail_if("fsync", fd_under(fd))) return -1;
    return REAL(fsync)(fd);
}

int fdatasync(int fd) {
    if (should_fail_if("fdatasync", fd_under(fd))) return -1;
    return REAL(fdatasync)(fd);
}

int syncfs(int fd) {
    if (should_fail_if("syncfs", fd_under(fd))) return -1;
    return REAL(syncfs)(fd);
}

int close(int fd) {
    if (should_fail_if("close", fd_under(fd))) {
        const int saved = errno;
        REAL(close)(fd);
        errno = saved;
        return -1;
    }
    return REAL(close)(fd);
}

int rename(const char *from, const char *to) {
    if (should_fail_if("rename", path_under(AT_FDCWD, from) || path_under(AT_FDCWD, to))) return -1;
    return REAL(rename)(from, to);
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
    if (should_fail_if("renameat", path_under(fromdir, from) || path_under(todir, to))) return -1;
    return REAL(renameat)(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
    if (should_fail_if("renameat2", path_under(fromdir, from) || path_under(todir, to))) return -1;
    return REAL(renameat2)(fromdir, from, todir, to, flags);
}

int link(const char *from, const char *to) {
    if (should_fail_if("link", path_under(AT_FDCWD, from) || path_under(AT_FDCWD, to))) return -1;
    return REAL(link)(from, to);
}

int linkat(int fromdir, const char *from, int todir, const char *to, int flags) {
    if (should_fail_if("linkat", path_under(fromdir, from) || path_under(todir, to))) return -1;
    return REAL(linkat)(fromdir, from, todir, to, flags);
}

int mkdir(const char *path, mode_t mode) {
    if (should_fail_if("mkdir", path_under(AT_FDCWD, path))) return -1;
    return REAL(mkdir)(path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode) {
    if (should_fail_if("mkdirat", path_under(dir, path))) return -1;
    return REAL(mkdirat)(dir, path, mode);
}
