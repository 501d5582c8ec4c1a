// faulty_disc: an image file served over FUSE as one read-only file whose
// reads fail with EIO wherever they touch a bad area, as a drive fails on a
// scratch: the device errors isofs verify and ddrescue meet, at byte ranges
// the test chooses.
//
//     faulty_disc IMAGE MOUNTPOINT --bad START:LENGTH [--bad ...] [FUSE OPTIONS]
//
// MOUNTPOINT then holds one file, named as IMAGE is. Reads are direct (no
// page cache), so each fails or succeeds on the bytes it asks for alone.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMostBad = 64 };

static int image_fd = -1;
static const char* image_name;
static off_t image_size;
static struct {
    uint64_t start, end;
} bad[kMostBad];
static int bad_count;

static int is_ours(const char* path) { return path[0] == '/' && strcmp(path + 1, image_name) == 0; }

static int fd_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (!is_ours(path)) return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = image_size;
    return 0;
}

static int fd_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)off, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, image_name, NULL, 0, 0);
    return 0;
}

static int fd_open(const char* path, struct fuse_file_info* fi) {
    if (!is_ours(path)) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    fi->direct_io = 1;
    return 0;
}

static int fd_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    (void)path, (void)fi;
    for (int i = 0; i < bad_count; ++i)
        if ((uint64_t)off < bad[i].end && (uint64_t)off + size > bad[i].start) return -EIO;
    ssize_t n = pread(image_fd, buf, size, off);
    return n < 0 ? -errno : (int)n;
}

static const struct fuse_operations ops = {
    .getattr = fd_getattr,
    .readdir = fd_readdir,
    .open = fd_open,
    .read = fd_read,
};

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: faulty_disc IMAGE MOUNTPOINT --bad START:LENGTH ... [FUSE OPTIONS]\n");
        return 2;
    }
    image_fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (image_fd < 0 || fstat(image_fd, &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    image_size = st.st_size;
    image_name = strrchr(argv[1], '/') ? strrchr(argv[1], '/') + 1 : argv[1];
    char** fuse_argv = calloc((size_t)argc + 1, sizeof *fuse_argv);
    int fuse_argc = 0;
    fuse_argv[fuse_argc++] = argv[0];
    fuse_argv[fuse_argc++] = argv[2];
    for (int i = 3; i < argc; ++i) {
        unsigned long long start, length;
        if (strcmp(argv[i], "--bad") == 0 && i + 1 < argc && bad_count < kMostBad &&
            sscanf(argv[i + 1], "%llu:%llu", &start, &length) == 2) {
            bad[bad_count].start = start;
            bad[bad_count].end = start + length;
            ++bad_count;
            ++i;
        } else {
            fuse_argv[fuse_argc++] = argv[i];
        }
    }
    return fuse_main(fuse_argc, fuse_argv, &ops, NULL);
}
