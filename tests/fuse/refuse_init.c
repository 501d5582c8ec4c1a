/* Loaded into `isofs mount` (LD_PRELOAD) to make the FUSE init handshake
 * fail the two ways it can, chosen by ISOFS_REFUSE_INIT:
 *   request  the kernel's init request reaches libfuse with protocol
 *            version 6, which libfuse refuses;
 *   reply    the server's answer leaves with major version 6, which the
 *            kernel refuses.
 * Only the first request read from, and the first answer written to, the
 * FUSE device are touched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/fuse.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int mode_is(const char *mode) {
    const char *chosen = getenv("ISOFS_REFUSE_INIT");
    return chosen != NULL && strcmp(chosen, mode) == 0;
}

static int is_fuse_device(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 10 && minor(st.st_rdev) == 229;
}

ssize_t read(int fd, void *buf, size_t count) {
    static ssize_t (*real)(int, void *, size_t);
    static int done;
    if (real == NULL) real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    const ssize_t n = real(fd, buf, count);
    if (!done && n >= (ssize_t)(sizeof(struct fuse_in_header) + sizeof(struct fuse_init_in)) &&
        mode_is("request") && is_fuse_device(fd)) {
        struct fuse_in_header *header = buf;
        if (header->opcode == FUSE_INIT) {
            struct fuse_init_in *init = (struct fuse_init_in *)(header + 1);
            init->major = 6;
            done = 1;
        }
    }
    return n;
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
    static ssize_t (*real)(int, const struct iovec *, int);
    static int done;
    if (real == NULL) real = (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
    if (!done && count >= 2 && iov[0].iov_len == sizeof(struct fuse_out_header) &&
        iov[1].iov_len >= sizeof(unsigned) * 2 && mode_is("reply") && is_fuse_device(fd)) {
        done = 1;
        struct iovec changed[2] = {iov[0], iov[1]};
        char answer[512];
        if (iov[1].iov_len <= sizeof answer && count == 2) {
            memcpy(answer, iov[1].iov_base, iov[1].iov_len);
            ((struct fuse_init_out *)answer)->major = 6;
            changed[1].iov_base = answer;
            return real(fd, changed, 2);
        }
    }
    return real(fd, iov, count);
}
