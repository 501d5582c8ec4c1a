/* Writes a 2048-byte image's blocks as raw Mode 1 sectors of 2352 bytes
 * (sync, header with the block's address, data, EDC; ECC left zero), for
 * the container benchmark: rawcd IN OUT.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static uint32_t table[256];

static uint32_t edc(const uint8_t* p, size_t n) {
    uint32_t c = 0;
    while (n--) c = (c >> 8) ^ table[(c ^ *p++) & 0xFF];
    return c;
}

static uint8_t bcd(unsigned v) { return (uint8_t)((v / 10) << 4 | (v % 10)); }

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: rawcd IN OUT\n");
        return 2;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xD8018001u : 0);
        table[i] = c;
    }
    FILE* in = fopen(argv[1], "rb");
    FILE* out = fopen(argv[2], "wb");
    if (!in || !out) {
        perror("rawcd");
        return 1;
    }
    uint8_t s[2352];
    for (unsigned lba = 0;; ++lba) {
        memset(s, 0, sizeof s);
        size_t got = fread(s + 16, 1, 2048, in);
        if (got == 0) break;
        s[0] = 0;
        memset(s + 1, 0xFF, 10);
        s[11] = 0;
        unsigned f = lba + 150;
        s[12] = bcd(f / 75 / 60);
        s[13] = bcd(f / 75 % 60);
        s[14] = bcd(f % 75);
        s[15] = 1;
        uint32_t e = edc(s, 2064);
        for (int i = 0; i < 4; ++i) s[2064 + i] = (uint8_t)(e >> (8 * i));
        if (fwrite(s, 1, sizeof s, out) != sizeof s) {
            perror("rawcd");
            return 1;
        }
    }
    return fclose(out) == 0 ? 0 : 1;
}
