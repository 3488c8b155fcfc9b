/* Fails chosen metadata and removal calls on the files whose absolute path matches a pattern, so
 * that the tests can refuse a directory's mode or times, or the removal of a staging directory,
 * the way a failing disk would. No disk here fails on demand.
 *
 *   KR_PATH_FAULT_CALLS=L    comma list of the calls to fail: fchmod, chmod, fchmodat, futimens,
 *                            utimensat, unlinkat, rmdir; nothing fails without it
 *   KR_PATH_FAULT_PATH=GLOB  fnmatch() pattern ('*' also matches '/') of the absolute path: a
 *                            descriptor's file as /proc/self/fd names it, a relative path taken
 *                            from its directory descriptor or the current directory
 *   KR_PATH_FAULT_ERRNO=E    the errno the calls fail with (default EIO) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *only_calls;
static const char *pattern;
static int fail_errno = EIO;

__attribute__((constructor)) static void read_settings(void) {
    only_calls = getenv("KR_PATH_FAULT_CALLS");
    pattern = getenv("KR_PATH_FAULT_PATH");
    const char *code = getenv("KR_PATH_FAULT_ERRNO");
    if (code && atoi(code) > 0) fail_errno = atoi(code);
}

static int call_selected(const char *name) {
    if (!only_calls || !pattern) return 0;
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

/* The file a descriptor (or AT_FDCWD: the current directory) names, into buffer; 0 when unknown. */
static int path_of_fd(int fd, char *buffer, size_t size) {
    if (fd == AT_FDCWD) return getcwd(buffer, size) != NULL;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, buffer, size - 1);
    if (got <= 0) return 0;
    buffer[got] = '\0';
    return 1;
}

static int fails(const char *call, int dirfd, const char *path) {
    if (!call_selected(call)) return 0;
    char full[PATH_MAX];
    if (path && path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    } else {
        if (!path_of_fd(dirfd, full, sizeof full)) return 0;
        if (path && path[0] != '\0') {
            const size_t used = strlen(full);
            snprintf(full + used, sizeof full - used, "/%s", path);
        }
    }
    if (fnmatch(pattern, full, 0) != 0) return 0;
    errno = fail_errno;
    return 1;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int fchmod(int fd, mode_t mode) {
    if (fails("fchmod", fd, NULL)) return -1;
    return REAL(fchmod)(fd, mode);
}

int chmod(const char *path, mode_t mode) {
    if (fails("chmod", AT_FDCWD, path)) return -1;
    return REAL(chmod)(path, mode);
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags) {
    if (fails("fchmodat", dirfd, path)) return -1;
    return REAL(fchmodat)(dirfd, path, mode, flags);
}

int futimens(int fd, const struct timespec times[2]) {
    if (fails("futimens", fd, NULL)) return -1;
    return REAL(futimens)(fd, times);
}

int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags) {
    if (fails("utimensat", dirfd, path)) return -1;
    return REAL(utimensat)(dirfd, path, times, flags);
}

int unlinkat(int dirfd, const char *path, int flags) {
    if (fails("unlinkat", dirfd, path)) return -1;
    return REAL(unlinkat)(dirfd, path, flags);
}

int rmdir(const char *path) {
    if (fails("rmdir", AT_FDCWD, path)) return -1;
    return REAL(rmdir)(path);
}
