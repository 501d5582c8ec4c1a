// zerofs: the least a FUSE server can do for the first read of a big file,
// and for the first listing of a huge directory.
// One read-only file, /bigfile, of --size bytes of zeros, every read answered
// from one buffer that is never written: no device, no decoding, no copy of
// its own. Timing `cat` of it through a fresh mount gives what the kernel
// and libfuse cost for a first read (pages of the mount's cache allocated,
// filled from the reply and copied out, then freed at unmount), which no
// server can go below; the benchmark sets `isofs mount` beside it.
//
//     zerofs [--size=BYTES] [--read-ahead=KiB] [--direct-io] MOUNTPOINT
//     zerofs --entries=N MOUNTPOINT
//
// With --entries the mount holds one directory, /wide, of N files of 100
// bytes (entry-000000.dat on), listed with their attributes from nothing
// but their index, the directories set up as isofs mount sets up its own
// (every listing a readdirplus, directories opened and their listings
// cached by the kernel itself, 1 MiB listing requests): timing `ls -l` of
// it through a fresh mount gives what the kernel costs to take in N entries
// (an inode and a dentry each, allocated, and freed at unmount).
//
// With --direct-io the file is opened as `isofs mount -o direct_io` opens
// its files: past the page cache, st_blksize 1 MiB, every read a request
// answered straight into the reader's buffer.
//
// The connection is set up as `isofs mount` sets up its own: files opened
// with the page cache kept, libfuse's largest requests (1 MiB), the
// multithreaded loop (as many threads as processors, at least 4), and the
// mount's read-ahead window widened through sysfs to --read-ahead KiB (1024
// by default, as isofs asks; only as root, as for isofs) once the kernel
// has taken the init reply. It returns once the mount serves, and serves in
// the background until `fusermount3 -u MOUNTPOINT`.
#define FUSE_USE_VERSION 34
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define BIGFILE_INO 2
#define ZEROS_SIZE (1u << 20)   // libfuse's largest request: 256 pages
#define WIDE_INO 3
#define FIRST_ENTRY_INO 16
// The block size the listed directory shows: glibc's readdir asks the
// kernel for listings of that size (up to 1 MiB), the kernel the server,
// as isofs mount's directories do.

static off_t file_size = 1024L * 1024 * 1024;
static unsigned read_ahead_kib = 1024;
static const char* mountpoint;
static int ready_fd = -1;
static char* zeros;
static int direct_io;
static long entries = -1;   // the /wide directory's, or -1 for /bigfile
// The block size of /wide: the one isofs mount gives a directory of more
// than 1 MiB of records, which glibc's readdir and the kernel take for the
// size of a listing request.
#define WIDE_BLOCK_SIZE (1 << 20)

static void fill_stat(fuse_ino_t ino, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID || ino == WIDE_INO) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        if (ino == WIDE_INO) st->st_blksize = WIDE_BLOCK_SIZE;
    } else if (entries >= 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = 100;
        st->st_mtim.tv_sec = st->st_atim.tv_sec = st->st_ctim.tv_sec = 1704153600;
    } else {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = file_size;
        if (direct_io) st->st_blksize = 1 << 20;
    }
}

// The inode of `name` in the directory `parent`; 0 when there is none.
static fuse_ino_t find_entry(fuse_ino_t parent, const char* name) {
    if (entries < 0) return parent == FUSE_ROOT_ID && strcmp(name, "bigfile") == 0 ? BIGFILE_INO : 0;
    if (parent == FUSE_ROOT_ID) return strcmp(name, "wide") == 0 ? WIDE_INO : 0;
    unsigned long i;
    char tail[8];
    if (parent != WIDE_INO || sscanf(name, "entry-%6lu%7s", &i, tail) != 2 || strcmp(tail, ".dat") != 0 ||
        (long)i >= entries)
        return 0;
    return FIRST_ENTRY_INO + i;
}

// The entry of `ino`, or ENOENT for 0.
static void reply_entry(fuse_req_t req, fuse_ino_t ino) {
    if (ino == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = ino;
    e.attr_timeout = e.entry_timeout = 86400;
    fill_stat(ino, &e.attr);
    fuse_reply_entry(req, &e);
}

static void zero_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (entries >= 0)
        reply_entry(req, find_entry(parent, name));
    else
        reply_entry(req, parent == FUSE_ROOT_ID && strcmp(name, "bigfile") == 0 ? BIGFILE_INO : 0);
}

static void zero_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)fi;
    const int known = entries >= 0 ? ino == FUSE_ROOT_ID || ino == WIDE_INO ||
                                         (ino >= FIRST_ENTRY_INO && (long)(ino - FIRST_ENTRY_INO) < entries)
                                   : ino == FUSE_ROOT_ID || ino == BIGFILE_INO;
    if (!known) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_stat(ino, &st);
    fuse_reply_attr(req, &st, 86400);
}

static void zero_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    if (ino != BIGFILE_INO) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (direct_io) fi->direct_io = 1;
    else fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

static void zero_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
    (void)ino;
    (void)fi;
    if (off >= file_size) size = 0;
    else if ((off_t)size > file_size - off) size = (size_t)(file_size - off);
    if (size > ZEROS_SIZE) size = ZEROS_SIZE;   // a short reply: the kernel asks again
    fuse_reply_buf(req, zeros, size);
}

static void zero_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
    (void)fi;
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    static const char* const names[] = {".", "..", "bigfile"};
    char buf[256];
    size_t used = 0;
    for (off_t i = off; i < 3; ++i) {
        struct stat st;
        fill_stat(i == 2 ? BIGFILE_INO : FUSE_ROOT_ID, &st);
        const size_t n = fuse_add_direntry(req, buf + used, sizeof buf - used, names[i], &st, i + 1);
        if (used + n > sizeof buf || used + n > size) break;
        used += n;
    }
    fuse_reply_buf(req, buf, used);
}

// The listing with attributes of the root (".", "..", "wide") or of /wide
// (".", "..", then the entries); offset i + 1 follows the i-th.
static void entry_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
    (void)fi;
    if (ino != FUSE_ROOT_ID && ino != WIDE_INO) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const long count = 2 + (ino == WIDE_INO ? entries : 1);
    char* buf = malloc(size);
    if (!buf) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    size_t used = 0;
    for (long i = off; i < count; ++i) {
        char name[32];
        struct fuse_entry_param e;
        memset(&e, 0, sizeof e);
        if (i < 2) {
            strcpy(name, i == 0 ? "." : "..");
            e.attr.st_ino = i == 0 ? ino : FUSE_ROOT_ID;
            e.attr.st_mode = S_IFDIR;
        } else {
            const fuse_ino_t child = ino == WIDE_INO ? FIRST_ENTRY_INO + (fuse_ino_t)(i - 2) : WIDE_INO;
            if (ino == WIDE_INO) snprintf(name, sizeof name, "entry-%06ld.dat", i - 2);
            else strcpy(name, "wide");
            e.ino = child;
            e.attr_timeout = e.entry_timeout = 86400;
            fill_stat(child, &e.attr);
        }
        const size_t n = fuse_add_direntry_plus(req, buf + used, size - used, name, &e, i + 1);
        if (used + n > size) break;
        used += n;
    }
    fuse_reply_buf(req, buf, used);
    free(buf);
}

// As isofs mount: every listing with attributes, directories opened (and
// their listings cached) by the kernel itself, lookups in one directory at
// once.
static int no_opendir;

static void entry_init(void* userdata, struct fuse_conn_info* conn) {
    (void)userdata;
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    no_opendir = (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
}

static void entry_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    if (ino != FUSE_ROOT_ID && ino != WIDE_INO) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    if (no_opendir) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    fi->keep_cache = 1;
    fi->cache_readdir = 1;
    fuse_reply_open(req, fi);
}

static const struct fuse_lowlevel_ops entry_ops = {
    .init = entry_init,
    .opendir = entry_opendir,
    .readdirplus = entry_readdirplus,
    .lookup = zero_lookup,
    .getattr = zero_getattr,
};

static const struct fuse_lowlevel_ops zero_ops = {
    .readdir = zero_readdir,
    .lookup = zero_lookup,
    .getattr = zero_getattr,
    .open = zero_open,
    .read = zero_read,
};

// Waits until the mount answers (stat of its root waits for the init
// handshake), widens its read-ahead window, and tells the waiting parent.
static void* widen_read_ahead(void* arg) {
    (void)arg;
    struct stat st;
    char ok = 'n';
    if (stat(mountpoint, &st) == 0 && st.st_ino == FUSE_ROOT_ID) {
        char path[128];
        snprintf(path, sizeof path, "/sys/class/bdi/%u:%u/read_ahead_kb", major(st.st_dev), minor(st.st_dev));
        // Where the window cannot be widened (not root), the default one
        // stays, as it does for isofs mount.
        FILE* f = fopen(path, "w");
        if (f) {
            fprintf(f, "%u\n", read_ahead_kib);
            fclose(f);
        }
        ok = 'r';
    }
    if (write(ready_fd, &ok, 1) != 1) {
        // The parent is gone; nothing to tell.
    }
    close(ready_fd);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    return NULL;
}

int main(int argc, char** argv) {
    static const char usage[] =
        "usage: zerofs [--size=BYTES] [--read-ahead=KiB] [--direct-io] MOUNTPOINT\n"
        "       zerofs --entries=N MOUNTPOINT   (N at most 1000000)\n";
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--size=", 7) == 0) file_size = strtoll(argv[i] + 7, NULL, 10);
        else if (strncmp(argv[i], "--read-ahead=", 13) == 0) read_ahead_kib = (unsigned)strtoul(argv[i] + 13, NULL, 10);
        else if (strcmp(argv[i], "--direct-io") == 0) direct_io = 1;
        else if (strncmp(argv[i], "--entries=", 10) == 0) entries = strtol(argv[i] + 10, NULL, 10);
        else if (argv[i][0] != '-' && !mountpoint) mountpoint = argv[i];
        else {
            fprintf(stderr, "%s", usage);
            return 2;
        }
    }
    if (!mountpoint || file_size < 0 || entries > 1000000) {
        fprintf(stderr, "%s", usage);
        return 2;
    }
    zeros = calloc(1, ZEROS_SIZE);
    char* words[] = {argv[0], "-o", "ro,default_permissions,subtype=zerofs,fsname=zerofs", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, words);
    struct fuse_session* se = fuse_session_new(&args, entries >= 0 ? &entry_ops : &zero_ops, sizeof zero_ops, NULL);
    if (!zeros || !se || fuse_session_mount(se, mountpoint) != 0) return 1;

    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) {
        // The mount is the child's now.
        close(fds[1]);
        char ok = 'n';
        return read(fds[0], &ok, 1) == 1 && ok == 'r' ? 0 : 1;
    }
    close(fds[0]);
    ready_fd = fds[1];
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
    }
    pthread_t widen;
    if (pthread_create(&widen, NULL, widen_read_ahead, NULL) != 0) return 1;
    pthread_detach(widen);
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    fuse_loop_cfg_set_max_threads(config, cpus > 4 ? (unsigned)cpus : 4);
    const int rc = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    return rc < 0 ? 1 : 0;
}
