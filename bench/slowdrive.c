// slowdrive: one image file served over FUSE at the pace of a seek-bound
// drive with no cache under its reader (an optical drive read with raw
// commands, an image on a direct_io or network mount). The benchmark reads
// discs through it to see how a tool's order of reads costs on such media.
//
//     slowdrive [OPTIONS] IMAGE MOUNTPOINT [FUSE OPTIONS]
//
// MOUNTPOINT then holds one read-only file, named as IMAGE is. Every read of
// it is served alone (one thread, one read at a time) and direct (no page
// cache), and takes the time the model gives it before it is answered:
//
//   - the head rests where the last read ended (at 0 when the file is opened
//     while nothing else holds it open);
//   - a read that starts at most --gap bytes after the head is contiguous:
//     it costs the bytes from the head to its end at --rate;
//   - any other read seeks first: --seek-ms plus --seek-ms-per-100mb for
//     each 100 MB of distance, at most --seek-max-ms; then its bytes at
//     --rate.
//
// --scale multiplies every sleep (0.1 runs ten times faster; the costs in
// the trace stay those of the model). --trace FILE appends one line per read:
// "offset length cost-seconds seek(0|1) arrived-seconds served-seconds", the
// last two on the monotonic clock (when the read reached the model and when
// its sleep ends and it is answered: the time between one read's answer and
// the next one's arrival is the drive standing idle), and "open" when the
// head returns to 0. The defaults: 10 MB/s, 20 ms + 20 ms per 100 MB, at most 120 ms,
// 128 KiB.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct options {
    const char* rate;
    const char* seek_ms;
    const char* seek_ms_per_100mb;
    const char* seek_max_ms;
    const char* gap;
    const char* scale;
    const char* trace;
    int help;
};

#define OPTION(t, p) {t, offsetof(struct options, p), 1}
static const struct fuse_opt option_spec[] = {
    OPTION("--rate=%s", rate),
    OPTION("--seek-ms=%s", seek_ms),
    OPTION("--seek-ms-per-100mb=%s", seek_ms_per_100mb),
    OPTION("--seek-max-ms=%s", seek_max_ms),
    OPTION("--gap=%s", gap),
    OPTION("--scale=%s", scale),
    OPTION("--trace=%s", trace),
    OPTION("-h", help),
    OPTION("--help", help),
    FUSE_OPT_END,
};

static struct {
    double rate;           // bytes per second
    double seek;           // seconds
    double seek_per_byte;  // seconds per byte of distance
    double seek_max;       // seconds
    uint64_t gap;          // bytes
    double scale;
    int fd;
    uint64_t size;
    char name[256];
    FILE* trace;
    pthread_mutex_t lock;
    uint64_t head;
    int opened;
} g = {.lock = PTHREAD_MUTEX_INITIALIZER};

// The cost of reading `length` bytes at `offset` with the head at g.head.
static double cost_of(uint64_t offset, uint64_t length, int* seek) {
    if (offset >= g.head && offset - g.head <= g.gap) {
        *seek = 0;
        return (double)(offset - g.head + length) / g.rate;
    }
    *seek = 1;
    uint64_t distance = offset > g.head ? offset - g.head : g.head - offset;
    double s = g.seek + g.seek_per_byte * (double)distance;
    if (s > g.seek_max)
        s = g.seek_max;
    return s + (double)length / g.rate;
}

// Sleeps until `seconds` after `from`: the read's cost counts from its
// arrival, so the model's own work (the copy out of the image, the trace
// line) is part of it instead of adding to it.
static void sleep_until(struct timespec from, double seconds) {
    struct timespec t = from;
    double ns = (double)t.tv_nsec + seconds * 1e9;
    t.tv_sec += (time_t)(ns / 1e9);
    t.tv_nsec = (long)(ns - (double)(time_t)(ns / 1e9) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {
    }
}

static int sd_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (path[0] == '/' && strcmp(path + 1, g.name) == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = (off_t)g.size;
        return 0;
    }
    return -ENOENT;
}

static int sd_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, g.name, NULL, 0, 0);
    return 0;
}

static int sd_open(const char* path, struct fuse_file_info* fi) {
    if (path[0] != '/' || strcmp(path + 1, g.name) != 0)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    pthread_mutex_lock(&g.lock);
    if (g.opened++ == 0) {
        g.head = 0;
        if (g.trace) {
            fputs("open\n", g.trace);
            fflush(g.trace);
        }
    }
    pthread_mutex_unlock(&g.lock);
    return 0;
}

static int sd_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    pthread_mutex_lock(&g.lock);
    g.opened--;
    pthread_mutex_unlock(&g.lock);
    return 0;
}

static int sd_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    if (offset < 0)
        return -EINVAL;
    struct timespec arrived;
    clock_gettime(CLOCK_MONOTONIC, &arrived);
    pthread_mutex_lock(&g.lock);
    ssize_t n = pread(g.fd, buf, size, offset);
    if (n < 0) {
        int err = errno;
        pthread_mutex_unlock(&g.lock);
        return -err;
    }
    int seek = 0;
    double cost = cost_of((uint64_t)offset, (uint64_t)n, &seek);
    if (n > 0)
        g.head = (uint64_t)offset + (uint64_t)n;
    // The trace line is written within the read's time: the answer is
    // given when the sleep ends.
    if (g.trace) {
        double from = (double)arrived.tv_sec + (double)arrived.tv_nsec / 1e9;
        fprintf(g.trace, "%lld %zd %.6f %d %.6f %.6f\n", (long long)offset, n, cost, seek, from,
                from + cost * g.scale);
        fflush(g.trace);
    }
    sleep_until(arrived, cost * g.scale);
    pthread_mutex_unlock(&g.lock);
    return (int)n;
}

static void* sd_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 3600;
    cfg->entry_timeout = 3600;
    return NULL;
}

static const struct fuse_operations ops = {
    .getattr = sd_getattr,
    .readdir = sd_readdir,
    .open = sd_open,
    .release = sd_release,
    .read = sd_read,
    .init = sd_init,
};

static double number(const char* text, double fallback, const char* what) {
    if (!text)
        return fallback;
    char* end = NULL;
    double v = strtod(text, &end);
    if (end == text || *end || !(v >= 0)) {
        fprintf(stderr, "slowdrive: %s: not a number: %s\n", what, text);
        exit(2);
    }
    return v;
}

int main(int argc, char** argv) {
    struct options o = {0};
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &o, option_spec, NULL) == -1)
        return 2;
    // What is left: the program name, IMAGE, MOUNTPOINT and FUSE options.
    int image_at = 0;
    for (int i = 1; i < args.argc; ++i) {
        if (args.argv[i][0] != '-') {
            image_at = i;
            break;
        }
        if (strcmp(args.argv[i], "-o") == 0)
            ++i;
    }
    if (o.help || image_at == 0) {
        fprintf(stderr,
                "usage: slowdrive [--rate=B/S] [--seek-ms=MS] [--seek-ms-per-100mb=MS]\n"
                "                 [--seek-max-ms=MS] [--gap=BYTES] [--scale=F] [--trace=FILE]\n"
                "                 IMAGE MOUNTPOINT [FUSE OPTIONS]\n");
        return o.help ? 0 : 2;
    }
    const char* image = args.argv[image_at];
    g.rate = number(o.rate, 10e6, "--rate");
    g.seek = number(o.seek_ms, 20, "--seek-ms") / 1e3;
    g.seek_per_byte = number(o.seek_ms_per_100mb, 20, "--seek-ms-per-100mb") / 1e3 / 100e6;
    g.seek_max = number(o.seek_max_ms, 120, "--seek-max-ms") / 1e3;
    g.gap = (uint64_t)number(o.gap, 128 * 1024, "--gap");
    g.scale = number(o.scale, 1, "--scale");
    if (g.rate <= 0) {
        fprintf(stderr, "slowdrive: --rate must be above 0\n");
        return 2;
    }
    g.fd = open(image, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (g.fd < 0 || fstat(g.fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "slowdrive: %s: not a readable regular file\n", image);
        return 1;
    }
    g.size = (uint64_t)st.st_size;
    const char* slash = strrchr(image, '/');
    snprintf(g.name, sizeof(g.name), "%s", slash ? slash + 1 : image);
    if (o.trace) {
        g.trace = fopen(o.trace, "a");
        if (!g.trace) {
            fprintf(stderr, "slowdrive: %s: %s\n", o.trace, strerror(errno));
            return 1;
        }
    }
    // The sleeps end when the model says, not up to the default 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // IMAGE is ours, not FUSE's; one thread serves every request in turn.
    for (int i = image_at; i < args.argc; ++i)   // argv[argc] is NULL
        args.argv[i] = args.argv[i + 1];
    args.argc--;
    if (fuse_opt_add_arg(&args, "-s") == -1 || fuse_opt_add_arg(&args, "-oro") == -1)
        return 1;
    int rc = fuse_main(args.argc, args.argv, &ops, NULL);
    fuse_opt_free_args(&args);
    return rc;
}
