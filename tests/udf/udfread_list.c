/* The test's oracle from libudfread: every path of a UDF image's tree, one
 * line each ("d PATH" for a directory, "f PATH SIZE MD5-less-CRC" for a
 * file: its size and a checksum of its bytes), depth first in the order
 * libudfread lists them. Usage: udfread_list IMAGE */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <udfread/udfread.h>

static uint32_t Adler(const unsigned char* p, size_t n, uint32_t sum) {
    uint32_t a = sum & 0xFFFF, b = sum >> 16;
    for (size_t i = 0; i < n; i++) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

static int Walk(udfread* udf, const char* path) {
    UDFDIR* dir = udfread_opendir(udf, path);
    if (dir == NULL) {
        fprintf(stderr, "udfread_list: cannot open directory %s\n", path);
        return 1;
    }
    struct udfread_dirent entry;
    int failed = 0;
    while (udfread_readdir(dir, &entry) != NULL) {
        if (strcmp(entry.d_name, ".") == 0 || strcmp(entry.d_name, "..") == 0) continue;
        char child[4096];
        snprintf(child, sizeof child, "%s/%s", strcmp(path, "/") == 0 ? "" : path, entry.d_name);
        if (entry.d_type == UDF_DT_DIR) {
            printf("d %s\n", child);
            failed |= Walk(udf, child);
            continue;
        }
        UDFFILE* file = udfread_file_open(udf, child);
        if (file == NULL) {
            printf("? %s\n", child);
            continue;
        }
        unsigned char buffer[65536];
        uint32_t sum = 1;
        ssize_t got;
        while ((got = udfread_file_read(file, buffer, sizeof buffer)) > 0) sum = Adler(buffer, (size_t)got, sum);
        printf("f %s %lld %08x\n", child, (long long)udfread_file_size(file), sum);
        udfread_file_close(file);
    }
    udfread_closedir(dir);
    return failed;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: udfread_list IMAGE\n");
        return 2;
    }
    udfread* udf = udfread_init();
    if (udf == NULL || udfread_open(udf, argv[1]) < 0) {
        fprintf(stderr, "udfread_list: %s: not opened\n", argv[1]);
        return 1;
    }
    const int failed = Walk(udf, "/");
    udfread_close(udf);
    return failed;
}
