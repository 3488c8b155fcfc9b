/* Fails one chosen I/O call of the process it is preloaded into, so that the tests can walk every
 * write, sync, close, rename, link and mkdir that krfd makes and see what each failure leaves.
 *
 *   KR_IO_FAULT_AT=N       the Nth counted call (1-based, over all threads) fails; 0 or unset: none
 *   KR_IO_FAULT_ERRNO=E    the errno it fails with (default EIO)
 *   KR_IO_FAULT_COUNT=FILE on exit, the number of counted calls is written to FILE
 *
 * A failed close still closes the descriptor, as the kernel's close does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_long calls;
static long fail_at;
static int fail_errno = EIO;

__attribute__((constructor)) static void read_settings(void) {
    const char *at = getenv("KR_IO_FAULT_AT");
    const char *code = getenv("KR_IO_FAULT_ERRNO");
    fail_at = at ? atol(at) : 0;
    if (code && atoi(code) > 0) fail_errno = atoi(code);
}

__attribute__((destructor)) static void write_count(void) {
    const char *path = getenv("KR_IO_FAULT_COUNT");
    if (!path) return;
    FILE *out = fopen(path, "w");
    if (!out) return;
    fprintf(out, "%ld\n", atomic_load(&calls));
    fclose(out);
}

/* True when this call is the one to fail. */
static int should_fail(void) {
    const long n = atomic_fetch_add(&calls, 1) + 1;
    if (fail_at > 0 && n == fail_at) {
        errno = fail_errno;
        return 1;
    }
    return 0;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void *buf, size_t n) {
    if (should_fail()) return -1;
    return REAL(write)(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    if (should_fail()) return -1;
    return REAL(pwrite)(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
    if (should_fail()) return -1;
    return REAL(pwrite64)(fd, buf, n, off);
}

int fsync(int fd) {
    if (should_fail()) return -1;
    return REAL(fsync)(fd);
}

int fdatasync(int fd) {
    if (should_fail()) return -1;
    return REAL(fdatasync)(fd);
}

int close(int fd) {
    if (should_fail()) {
        const int saved = errno;
        REAL(close)(fd);
        errno = saved;
        return -1;
    }
    return REAL(close)(fd);
}

int rename(const char *from, const char *to) {
    if (should_fail()) return -1;
    return REAL(rename)(from, to);
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
    if (should_fail()) return -1;
    return REAL(renameat)(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
    if (should_fail()) return -1;
    return REAL(renameat2)(fromdir, from, todir, to, flags);
}

int link(const char *from, const char *to) {
    if (should_fail()) return -1;
    return REAL(link)(from, to);
}

int linkat(int fromdir, const char *from, int todir, const char *to, int flags) {
    if (should_fail()) return -1;
    return REAL(linkat)(fromdir, from, todir, to, flags);
}

int mkdir(const char *path, mode_t mode) {
    if (should_fail()) return -1;
    return REAL(mkdir)(path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode) {
    if (should_fail()) return -1;
    return REAL(mkdirat)(dir, path, mode);
}
