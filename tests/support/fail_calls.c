/* Loaded into the command under test (LD_PRELOAD) to make some system calls
 * fail as a file system or a kernel would have them fail, so that the tests
 * reach the paths that handle it. ISOFS_FAIL names them, comma-separated:
 *   tmpfile   an unnamed file (O_TMPFILE) is refused with EOPNOTSUPP, as a
 *             file system that cannot hold one refuses it;
 *   fchown    changing a file's owner fails with EPERM;
 *   rename    renameat2, renameat and rename fail with EIO;
 *   link      linkat fails with EIO.
 * Everything else goes through to the C library. Under AddressSanitizer the
 * sanitizer's runtime comes first in LD_PRELOAD, this library after it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int failing(const char *call) {
    const char *list = getenv("ISOFS_FAIL");
    const size_t n = strlen(call);
    while (list != NULL && *list != '\0') {
        const char *end = strchr(list, ',');
        const size_t length = end ? (size_t)(end - list) : strlen(list);
        if (length == n && strncmp(list, call, n) == 0) return 1;
        list = end ? end + 1 : NULL;
    }
    return 0;
}

/* The C library's own `name`, found once. */
#define REAL(name) \
    static __typeof__(name) *real_##name; \
    if (real_##name == NULL) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

static int tmpfile_refused(int flags) {
    if ((flags & O_TMPFILE) == O_TMPFILE && failing("tmpfile")) {
        errno = EOPNOTSUPP;
        return 1;
    }
    return 0;
}

int openat(int dir, const char *path, int flags, ...) {
    REAL(openat);
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (tmpfile_refused(flags)) return -1;
    return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
    REAL(openat64);
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (tmpfile_refused(flags)) return -1;
    return real_openat64(dir, path, flags, mode);
}

int fchown(int fd, uid_t uid, gid_t gid) {
    REAL(fchown);
    if (failing("fchown")) {
        errno = EPERM;
        return -1;
    }
    return real_fchown(fd, uid, gid);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
    REAL(renameat2);
    if (failing("rename")) {
        errno = EIO;
        return -1;
    }
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    REAL(renameat);
    if (failing("rename")) {
        errno = EIO;
        return -1;
    }
    return real_renameat(from_dir, from, to_dir, to);
}

int rename(const char *from, const char *to) {
    REAL(rename);
    if (failing("rename")) {
        errno = EIO;
        return -1;
    }
    return real_rename(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    REAL(linkat);
    if (failing("link")) {
        errno = EIO;
        return -1;
    }
    return real_linkat(from_dir, from, to_dir, to, flags);
}
