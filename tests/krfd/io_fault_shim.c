/* Fails chosen I/O calls of the process it is preloaded into, so that the tests can walk every
 * call that writes, syncs, closes, creates, renames, links, removes, truncates or sets metadata
 * and see what each failure leaves.
 *
 *   KR_IO_FAULT_AT=N       the Nth counted call (1-based) fails; 0 or unset: none
 *   KR_IO_FAULT_THREAD=T   count N among the calls of the thread named T only (see below);
 *                          unset: among the calls of all threads, in the order they come
 *   KR_IO_FAULT_ERRNO=E    the errno it fails with (default EIO)
 *   KR_IO_FAULT_COUNT=FILE on exit, the number of counted calls (all threads) is written to FILE
 *   KR_IO_FAULT_LOG=FILE   every counted call is appended to FILE as it is made, one line each:
 *                          "THREAD INDEX SYMBOL KIND ERRNO PATH", INDEX counting the calls of that
 *                          thread, ERRNO 0 for a call let through and the injected errno for one
 *                          that failed, PATH the file the call was about as far as it is known
 *                          ("A -> B" for a rename or link; "standard output", "standard error")
 *
 * Optional narrowing, for a disk that fails for good rather than once:
 *   KR_IO_FAULT_ONWARD=1   every counted call (of any thread) from the Nth on fails, not only the Nth
 *   KR_IO_FAULT_CALLS=L    only the calls named in the comma list L are counted (e.g. "write,pwrite")
 *   KR_IO_FAULT_UNDER=DIR  only calls on a file at or below the absolute directory DIR are counted
 *                          (a descriptor's file as /proc/self/fd names it; a relative path taken
 *                          from the current directory or from the directory descriptor it is given)
 *   KR_IO_FAULT_PATH=GLOB  only calls on a file whose absolute path (taken as for UNDER) matches the
 *                          fnmatch() pattern GLOB are counted ('*' also matches '/')
 * With KR_IO_FAULT_AT=1 and KR_IO_FAULT_ONWARD=1 besides, every chosen call on the chosen files
 * fails: a metadata call a disk refuses, a staging directory that cannot be removed.
 *
 * A swap, what another user who owns a directory in the target can do at any moment, at an exact
 * one (chosen apart from the failure, which may be set too):
 *   KR_IO_SWAP_DIR=GLOB    the directory (an absolute fnmatch() pattern; its first match) that is
 *                          renamed to "<it>.swapped", a symbolic link to KR_IO_SWAP_TO taking its
 *                          name, once, right before the chosen call goes through
 *   KR_IO_SWAP_CALLS=L     the calls that count for the swap (a comma list; unset: all)
 *   KR_IO_SWAP_PATH=GLOB   only calls on a file whose absolute path matches count for it
 *   KR_IO_SWAP_AT=N        the Nth call so counted is the chosen one (default 1)
 *   KR_IO_SWAP_FROM=PATH   instead of a link, the directory PATH (absolute) is renamed to the
 *                          chosen directory's name: the other user puts a directory of its own there
 *
 * A stop, to hold the process at an exact moment (its parent sees it stopped with waitid()):
 *   KR_IO_STOP_CALLS=L     the process stops itself (SIGSTOP) right before each counted call named
 *   KR_IO_STOP_PATH=GLOB   in the list L whose file's absolute path matches GLOB
 *
 * Repeatable calls. krfd's stages run on threads of their own, and the order in which their calls
 * interleave changes from run to run: "the Nth call of the process" is not the same call twice.
 * Each thread's own sequence of calls is the same in every run, though, up to the first failure
 * (but for the entries of a directory removed whole, which go in the order the directory lists
 * them: by their names, and some names hold a random part).
 * So every thread gets a name that does not depend on timing: the first thread is "main", and the
 * Kth thread that a thread named P starts is "P.K" (threads start in program order within their
 * parent). With KR_IO_FAULT_THREAD the Nth counted call of that one thread fails, the same call in
 * every run. One kind of call comes with the clock, not with the program: a progress line (a write
 * whose bytes end in " bytes so far\n") is printed when a second has passed, so it is let through
 * without being counted, and the index of every other call stays the same in a slow run.
 *
 * What is counted, each by its own symbol (the KIND of the log in brackets):
 *   write, pwrite, pwrite64 [write]; fsync, fdatasync, syncfs [sync]; close [close];
 *   rename, renameat, renameat2 [rename]; link, linkat [link]; mkdir, mkdirat [mkdir];
 *   open, open64, openat, openat64, creat, creat64 when they create (O_CREAT or O_TMPFILE) [create];
 *   unlink, unlinkat, rmdir, remove [remove]; ftruncate, ftruncate64, truncate [truncate];
 *   chmod, fchmod, fchmodat, lchmod [chmod]; chown, fchown, lchown, fchownat [chown];
 *   futimens, utimensat, futimes, lutimes, futimesat, utimes [times];
 *   setxattr, lsetxattr, fsetxattr [xattr]; symlink, symlinkat [symlink];
 *   mknod, mknodat, mkfifo, mkfifoat [mknod].
 * glibc's fortified __open_2 family is not wrapped: it refuses O_CREAT and O_TMPFILE, so it never
 * creates. Calls that glibc makes inside itself (remove's unlink, lchmod's fchmodat) are not seen
 * twice: they do not go through the symbol table.
 *
 * A failed close still closes the descriptor, as the kernel's close does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

enum { thread_name_size = 64 };

static atomic_long calls;
static atomic_int tripped;
static long fail_at;
static int fail_errno = EIO;
static int fail_onward;
static const char *fail_thread;
static const char *only_calls;
static const char *only_under;
static const char *only_matching;
static int log_fd = -1;
static const char *swap_dir;
static const char *swap_to;
static const char *swap_calls;
static const char *swap_matching;
static const char *swap_from;
static long swap_at = 1;
static const char *stop_calls;
static const char *stop_matching;
static atomic_long swap_calls_seen;

static __thread char thread_name[thread_name_size];
static __thread long thread_calls;
static __thread int threads_started;

__attribute__((constructor)) static void read_settings(void) {
    strcpy(thread_name, "main");
    const char *at = getenv("KR_IO_FAULT_AT");
    const char *code = getenv("KR_IO_FAULT_ERRNO");
    const char *onward = getenv("KR_IO_FAULT_ONWARD");
    const char *log = getenv("KR_IO_FAULT_LOG");
    fail_at = at ? atol(at) : 0;
    if (code && atoi(code) > 0) fail_errno = atoi(code);
    fail_onward = onward && atoi(onward) > 0;
    fail_thread = getenv("KR_IO_FAULT_THREAD");
    only_calls = getenv("KR_IO_FAULT_CALLS");
    only_under = getenv("KR_IO_FAULT_UNDER");
    if (only_under && only_under[0] != '/') only_under = NULL;
    only_matching = getenv("KR_IO_FAULT_PATH");
    if (log) log_fd = REAL(open)(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    swap_dir = getenv("KR_IO_SWAP_DIR");
    swap_to = getenv("KR_IO_SWAP_TO");
    swap_calls = getenv("KR_IO_SWAP_CALLS");
    swap_matching = getenv("KR_IO_SWAP_PATH");
    swap_from = getenv("KR_IO_SWAP_FROM");
    stop_calls = getenv("KR_IO_STOP_CALLS");
    stop_matching = getenv("KR_IO_STOP_PATH");
    const char *swap_number = getenv("KR_IO_SWAP_AT");
    if (swap_number && atol(swap_number) > 0) swap_at = atol(swap_number);
}

__attribute__((destructor)) static void write_count(void) {
    const char *path = getenv("KR_IO_FAULT_COUNT");
    if (!path) return;
    FILE *out = fopen(path, "w");
    if (!out) return;
    fprintf(out, "%ld\n", atomic_load(&calls));
    fclose(out);
}

/* ---- Thread names ------------------------------------------------------------------------ */

struct named_start {
    void *(*routine)(void *);
    void *argument;
    char name[thread_name_size];
};

static void *start_named(void *raw) {
    struct named_start start = *(struct named_start *)raw;
    free(raw);
    memcpy(thread_name, start.name, sizeof thread_name);
    return start.routine(start.argument);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*routine)(void *), void *argument) {
    struct named_start *start = malloc(sizeof *start);
    if (!start) return EAGAIN;
    start->routine = routine;
    start->argument = argument;
    snprintf(start->name, sizeof start->name, "%.48s.%d", thread_name[0] ? thread_name : "unnamed",
             ++threads_started);
    const int result = REAL(pthread_create)(thread, attributes, start_named, start);
    if (result != 0) free(start);
    return result;
}

/* ---- Which calls are counted ------------------------------------------------------------- */

/* What a call is about: an open descriptor, or a path (relative to a directory descriptor, or
 * AT_FDCWD), and for a rename or link a second path. */
struct target {
    int fd;
    int dir;
    const char *path;
    int dir2;
    const char *path2;
};

static struct target on_fd(int fd) { return (struct target){fd, AT_FDCWD, NULL, AT_FDCWD, NULL}; }
static struct target at(int dir, const char *path) { return (struct target){-1, dir, path, AT_FDCWD, NULL}; }
static struct target on_path(const char *path) { return at(AT_FDCWD, path); }
/* A path, or with none the descriptor itself (utimensat and futimesat take a null path). */
static struct target at_or_on(int dir, const char *path) { return path ? at(dir, path) : on_fd(dir); }
static struct target two(int dir, const char *path, int dir2, const char *path2) {
    return (struct target){-1, dir, path, dir2, path2};
}

/* True when the call's name is in the comma list (or no list was given). */
static int call_in(const char *list, const char *name) {
    if (!list) return 1;
    const size_t length = strlen(name);
    for (const char *item = list; *item;) {
        const char *end = strchr(item, ',');
        const size_t size = end ? (size_t)(end - item) : strlen(item);
        if (size == length && strncmp(item, name, length) == 0) return 1;
        if (!end) break;
        item = end + 1;
    }
    return 0;
}

/* True when the call's name is in KR_IO_FAULT_CALLS (or no list was given). */
static int call_selected(const char *name) { return call_in(only_calls, name); }

/* The file a descriptor (or AT_FDCWD: the current directory) names, into buffer; 0 when unknown. */
static int file_of(int fd, char *buffer, size_t size) {
    if (fd == AT_FDCWD) return getcwd(buffer, size) != NULL;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, buffer, size - 1);
    if (got <= 0) return 0;
    buffer[got] = '\0';
    return 1;
}

/* The absolute path of `path` taken from `dir`, into buffer; 0 when unknown. */
static int full_path(int dir, const char *path, char *buffer, size_t size) {
    if (!path) return 0;
    if (path[0] == '/') {
        snprintf(buffer, size, "%s", path);
        return 1;
    }
    if (!file_of(dir, buffer, size)) return 0;
    const size_t used = strlen(buffer);
    snprintf(buffer + used, size - used, "/%s", path);
    return 1;
}

/* True when the path passes KR_IO_FAULT_UNDER and KR_IO_FAULT_PATH. */
static int path_chosen(const char *path) {
    if (only_matching && fnmatch(only_matching, path, 0) != 0) return 0;
    if (!only_under) return 1;
    const size_t length = strlen(only_under);
    return strncmp(path, only_under, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

/* True when the call is about a chosen file (for a rename or a link: either of its two). */
static int target_chosen(const struct target *target) {
    if (!only_under && !only_matching) return 1;
    char path[PATH_MAX];
    if (target->fd >= 0) return file_of(target->fd, path, sizeof path) && path_chosen(path);
    if (full_path(target->dir, target->path, path, sizeof path) && path_chosen(path)) return 1;
    return full_path(target->dir2, target->path2, path, sizeof path) && path_chosen(path);
}

/* The file a call is about; the two streams krfd reports on by their names. */
static void describe(const struct target *target, char *buffer, size_t size) {
    if (target->fd == STDOUT_FILENO || target->fd == STDERR_FILENO) {
        snprintf(buffer, size, "%s", target->fd == STDOUT_FILENO ? "standard output" : "standard error");
        return;
    }
    const int known = target->fd >= 0 ? file_of(target->fd, buffer, size)
                                      : full_path(target->dir, target->path, buffer, size);
    if (!known) snprintf(buffer, size, "?");
    if (target->path2) {
        const size_t used = strlen(buffer);
        char second[PATH_MAX];
        if (!full_path(target->dir2, target->path2, second, sizeof second)) snprintf(second, sizeof second, "?");
        snprintf(buffer + used, size - used, " -> %s", second);
    }
}

static void log_call(const char *name, const char *kind, long index, int error, const struct target *target) {
    if (log_fd < 0) return;
    char path[2 * PATH_MAX + 8];
    describe(target, path, sizeof path);
    char line[sizeof path + 2 * thread_name_size];
    const int length = snprintf(line, sizeof line, "%s %ld %s %s %d %s\n", thread_name[0] ? thread_name : "unnamed",
                                index, name, kind, error, path);
    if (length > 0) REAL(write)(log_fd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}

/* True when the call is about a file whose absolute path matches the pattern (either of two). */
static int target_matches(const struct target *target, const char *pattern) {
    if (!pattern) return 1;
    char path[PATH_MAX];
    if (target->fd >= 0) return file_of(target->fd, path, sizeof path) && fnmatch(pattern, path, 0) == 0;
    if (full_path(target->dir, target->path, path, sizeof path) && fnmatch(pattern, path, 0) == 0) return 1;
    return full_path(target->dir2, target->path2, path, sizeof path) && fnmatch(pattern, path, 0) == 0;
}

/* Swaps the chosen directory for a link when this is the chosen call (see KR_IO_SWAP_DIR). */
static void swap_if_chosen(const char *name, const struct target *target) {
    if (!swap_dir || !(swap_to || swap_from) || !call_in(swap_calls, name) || !target_matches(target, swap_matching)) return;
    if (atomic_fetch_add(&swap_calls_seen, 1) + 1 != swap_at) return;
    glob_t found;
    if (glob(swap_dir, GLOB_NOSORT, NULL, &found) != 0) return;
    char moved[PATH_MAX];
    snprintf(moved, sizeof moved, "%s.swapped", found.gl_pathv[0]);
    if (REAL(rename)(found.gl_pathv[0], moved) == 0) {
        if (swap_from) {
            REAL(rename)(swap_from, found.gl_pathv[0]);
        } else {
            REAL(symlink)(swap_to, found.gl_pathv[0]);
        }
    }
    globfree(&found);
}

/* Stops the process when this is a call to stop at (see KR_IO_STOP_CALLS). */
static void stop_if_chosen(const char *name, const struct target *target) {
    if (stop_calls && call_in(stop_calls, name) && target_matches(target, stop_matching)) raise(SIGSTOP);
}

/* True when this call is one to fail (errno is then set). */
static int should_fail(const char *name, const char *kind, const struct target *target) {
    swap_if_chosen(name, target);
    stop_if_chosen(name, target);
    if (!call_selected(name) || !target_chosen(target)) return 0;
    const long n = atomic_fetch_add(&calls, 1) + 1;
    const long index = ++thread_calls;
    const int on_thread = !fail_thread || strcmp(fail_thread, thread_name) == 0;
    const long position = fail_thread ? index : n;
    int fail = fail_at > 0 && on_thread && position == fail_at;
    if (fail) atomic_store(&tripped, 1);
    fail = fail || (fail_onward && atomic_load(&tripped));
    log_call(name, kind, index, fail ? fail_errno : 0, target);
    if (fail) errno = fail_errno;
    return fail;
}

static int creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

static int is_progress_line(const void *buf, size_t n) {
    static const char tail[] = " bytes so far\n";
    const size_t length = sizeof tail - 1;
    return n >= length && memcmp((const char *)buf + n - length, tail, length) == 0;
}

/* ---- Data ---------------------------------------------------------------------------------- */

ssize_t write(int fd, const void *buf, size_t n) {
    const struct target target = on_fd(fd);
    if (!is_progress_line(buf, n) && should_fail("write", "write", &target)) return -1;
    return REAL(write)(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    const struct target target = on_fd(fd);
    if (should_fail("pwrite", "write", &target)) return -1;
    return REAL(pwrite)(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
    const struct target target = on_fd(fd);
    if (should_fail("pwrite64", "write", &target)) return -1;
    return REAL(pwrite64)(fd, buf, n, off);
}

int fsync(int fd) {
    const struct target target = on_fd(fd);
    if (should_fail("fsync", "sync", &target)) return -1;
    return REAL(fsync)(fd);
}

int fdatasync(int fd) {
    const struct target target = on_fd(fd);
    if (should_fail("fdatasync", "sync", &target)) return -1;
    return REAL(fdatasync)(fd);
}

int syncfs(int fd) {
    const struct target target = on_fd(fd);
    if (should_fail("syncfs", "sync", &target)) return -1;
    return REAL(syncfs)(fd);
}

int close(int fd) {
    const struct target target = on_fd(fd);
    if (should_fail("close", "close", &target)) {
        const int saved = errno;
        REAL(close)(fd);
        errno = saved;
        return -1;
    }
    return REAL(close)(fd);
}

int ftruncate(int fd, off_t length) {
    const struct target target = on_fd(fd);
    if (should_fail("ftruncate", "truncate", &target)) return -1;
    return REAL(ftruncate)(fd, length);
}

int ftruncate64(int fd, off_t length) {
    const struct target target = on_fd(fd);
    if (should_fail("ftruncate64", "truncate", &target)) return -1;
    return REAL(ftruncate64)(fd, length);
}

int truncate(const char *path, off_t length) {
    const struct target target = on_path(path);
    if (should_fail("truncate", "truncate", &target)) return -1;
    return REAL(truncate)(path, length);
}

/* ---- Names --------------------------------------------------------------------------------- */

/* The mode argument of an open that creates; the others have none. */
#define OPEN_MODE(flags)                                   \
    mode_t mode = 0;                                       \
    if (creates(flags)) {                                  \
        va_list arguments;                                 \
        va_start(arguments, flags);                        \
        mode = (mode_t)va_arg(arguments, unsigned int);    \
        va_end(arguments);                                 \
    }

int open(const char *path, int flags, ...) {
    OPEN_MODE(flags);
    const struct target target = on_path(path);
    if (creates(flags) && should_fail("open", "create", &target)) return -1;
    return REAL(open)(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    OPEN_MODE(flags);
    const struct target target = on_path(path);
    if (creates(flags) && should_fail("open64", "create", &target)) return -1;
    return REAL(open64)(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
    OPEN_MODE(flags);
    const struct target target = at(dir, path);
    if (creates(flags) && should_fail("openat", "create", &target)) return -1;
    return REAL(openat)(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
    OPEN_MODE(flags);
    const struct target target = at(dir, path);
    if (creates(flags) && should_fail("openat64", "create", &target)) return -1;
    return REAL(openat64)(dir, path, flags, mode);
}

int creat(const char *path, mode_t mode) {
    const struct target target = on_path(path);
    if (should_fail("creat", "create", &target)) return -1;
    return REAL(creat)(path, mode);
}

int creat64(const char *path, mode_t mode) {
    const struct target target = on_path(path);
    if (should_fail("creat64", "create", &target)) return -1;
    return REAL(creat64)(path, mode);
}

int rename(const char *from, const char *to) {
    const struct target target = two(AT_FDCWD, from, AT_FDCWD, to);
    if (should_fail("rename", "rename", &target)) return -1;
    return REAL(rename)(from, to);
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
    const struct target target = two(fromdir, from, todir, to);
    if (should_fail("renameat", "rename", &target)) return -1;
    return REAL(renameat)(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
    const struct target target = two(fromdir, from, todir, to);
    if (should_fail("renameat2", "rename", &target)) return -1;
    return REAL(renameat2)(fromdir, from, todir, to, flags);
}

int link(const char *from, const char *to) {
    const struct target target = two(AT_FDCWD, from, AT_FDCWD, to);
    if (should_fail("link", "link", &target)) return -1;
    return REAL(link)(from, to);
}

int linkat(int fromdir, const char *from, int todir, const char *to, int flags) {
    const struct target target = two(fromdir, from, todir, to);
    if (should_fail("linkat", "link", &target)) return -1;
    return REAL(linkat)(fromdir, from, todir, to, flags);
}

int symlink(const char *to, const char *path) {
    const struct target target = on_path(path);
    if (should_fail("symlink", "symlink", &target)) return -1;
    return REAL(symlink)(to, path);
}

int symlinkat(const char *to, int dir, const char *path) {
    const struct target target = at(dir, path);
    if (should_fail("symlinkat", "symlink", &target)) return -1;
    return REAL(symlinkat)(to, dir, path);
}

int mkdir(const char *path, mode_t mode) {
    const struct target target = on_path(path);
    if (should_fail("mkdir", "mkdir", &target)) return -1;
    return REAL(mkdir)(path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode) {
    const struct target target = at(dir, path);
    if (should_fail("mkdirat", "mkdir", &target)) return -1;
    return REAL(mkdirat)(dir, path, mode);
}

int mknod(const char *path, mode_t mode, dev_t device) {
    const struct target target = on_path(path);
    if (should_fail("mknod", "mknod", &target)) return -1;
    return REAL(mknod)(path, mode, device);
}

int mknodat(int dir, const char *path, mode_t mode, dev_t device) {
    const struct target target = at(dir, path);
    if (should_fail("mknodat", "mknod", &target)) return -1;
    return REAL(mknodat)(dir, path, mode, device);
}

int mkfifo(const char *path, mode_t mode) {
    const struct target target = on_path(path);
    if (should_fail("mkfifo", "mknod", &target)) return -1;
    return REAL(mkfifo)(path, mode);
}

int mkfifoat(int dir, const char *path, mode_t mode) {
    const struct target target = at(dir, path);
    if (should_fail("mkfifoat", "mknod", &target)) return -1;
    return REAL(mkfifoat)(dir, path, mode);
}

int unlink(const char *path) {
    const struct target target = on_path(path);
    if (should_fail("unlink", "remove", &target)) return -1;
    return REAL(unlink)(path);
}

int unlinkat(int dir, const char *path, int flags) {
    const struct target target = at(dir, path);
    if (should_fail("unlinkat", "remove", &target)) return -1;
    return REAL(unlinkat)(dir, path, flags);
}

int rmdir(const char *path) {
    const struct target target = on_path(path);
    if (should_fail("rmdir", "remove", &target)) return -1;
    return REAL(rmdir)(path);
}

int remove(const char *path) {
    const struct target target = on_path(path);
    if (should_fail("remove", "remove", &target)) return -1;
    return REAL(remove)(path);
}

/* ---- Metadata ------------------------------------------------------------------------------ */

int chmod(const char *path, mode_t mode) {
    const struct target target = on_path(path);
    if (should_fail("chmod", "chmod", &target)) return -1;
    return REAL(chmod)(path, mode);
}

int fchmod(int fd, mode_t mode) {
    const struct target target = on_fd(fd);
    if (should_fail("fchmod", "chmod", &target)) return -1;
    return REAL(fchmod)(fd, mode);
}

int fchmodat(int dir, const char *path, mode_t mode, int flags) {
    const struct target target = at(dir, path);
    if (should_fail("fchmodat", "chmod", &target)) return -1;
    return REAL(fchmodat)(dir, path, mode, flags);
}

int lchmod(const char *path, mode_t mode) {
    const struct target target = on_path(path);
    if (should_fail("lchmod", "chmod", &target)) return -1;
    return REAL(lchmod)(path, mode);
}

int chown(const char *path, uid_t owner, gid_t group) {
    const struct target target = on_path(path);
    if (should_fail("chown", "chown", &target)) return -1;
    return REAL(chown)(path, owner, group);
}

int fchown(int fd, uid_t owner, gid_t group) {
    const struct target target = on_fd(fd);
    if (should_fail("fchown", "chown", &target)) return -1;
    return REAL(fchown)(fd, owner, group);
}

int lchown(const char *path, uid_t owner, gid_t group) {
    const struct target target = on_path(path);
    if (should_fail("lchown", "chown", &target)) return -1;
    return REAL(lchown)(path, owner, group);
}

int fchownat(int dir, const char *path, uid_t owner, gid_t group, int flags) {
    const struct target target = at(dir, path);
    if (should_fail("fchownat", "chown", &target)) return -1;
    return REAL(fchownat)(dir, path, owner, group, flags);
}

int futimens(int fd, const struct timespec times[2]) {
    const struct target target = on_fd(fd);
    if (should_fail("futimens", "times", &target)) return -1;
    return REAL(futimens)(fd, times);
}

int utimensat(int dir, const char *path, const struct timespec times[2], int flags) {
    const struct target target = at_or_on(dir, path);
    if (should_fail("utimensat", "times", &target)) return -1;
    return REAL(utimensat)(dir, path, times, flags);
}

int futimes(int fd, const struct timeval times[2]) {
    const struct target target = on_fd(fd);
    if (should_fail("futimes", "times", &target)) return -1;
    return REAL(futimes)(fd, times);
}

int lutimes(const char *path, const struct timeval times[2]) {
    const struct target target = on_path(path);
    if (should_fail("lutimes", "times", &target)) return -1;
    return REAL(lutimes)(path, times);
}

int futimesat(int dir, const char *path, const struct timeval times[2]) {
    const struct target target = at_or_on(dir, path);
    if (should_fail("futimesat", "times", &target)) return -1;
    return REAL(futimesat)(dir, path, times);
}

int utimes(const char *path, const struct timeval times[2]) {
    const struct target target = on_path(path);
    if (should_fail("utimes", "times", &target)) return -1;
    return REAL(utimes)(path, times);
}

int setxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
    const struct target target = on_path(path);
    if (should_fail("setxattr", "xattr", &target)) return -1;
    return REAL(setxattr)(path, name, value, size, flags);
}

int lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
    const struct target target = on_path(path);
    if (should_fail("lsetxattr", "xattr", &target)) return -1;
    return REAL(lsetxattr)(path, name, value, size, flags);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
    const struct target target = on_fd(fd);
    if (should_fail("fsetxattr", "xattr", &target)) return -1;
    return REAL(fsetxattr)(fd, name, value, size, flags);
}
