/* A compute-bound image that mixes what firmware does: a table CRC-32, sorting, a small
   integer matrix product, string formatting through newlib and integer division. It
   runs a fixed number of rounds from reset, leaves a checksum in `result` and spins. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Part of the checksum as well as of the run time: another count leaves another `result`. */
#define ROUNDS 100

/* Volatile so that the stores stay, although nothing in the program reads them back. */
volatile uint32_t result;
volatile uint32_t rounds_done;

static uint32_t crc_table[256];
static uint8_t buffer[2048];
static int32_t values[200];
static int32_t ma[8][8], mb[8][8], mc[8][8];
static char text[96];

static void crc_init(void) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        /* The reflected CRC-32 polynomial, so bits leave at the low end and crc32() shifts right
           too. */
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

static uint32_t crc32(const uint8_t* p, size_t n) {
    /* Starts from all ones and inverts at the end; for n = 0 that gives 0. */
    uint32_t c = 0xFFFFFFFFU;
    while (n--) c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

static int compare(const void* a, const void* b) {
    const int32_t x = *(const int32_t*)a, y = *(const int32_t*)b;
    /* Yields -1, 0 or 1 without a subtraction that could overflow. */
    return (x > y) - (x < y);
}

/* Advances the caller's state and returns it; the arithmetic wraps modulo 2^32. */
static uint32_t lcg(uint32_t* s) { return *s = *s * 1664525U + 1013904223U; }

static uint32_t round_of_work(uint32_t seed) {
    uint32_t acc = 0;
    for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = (uint8_t)lcg(&seed);
    acc ^= crc32(buffer, sizeof buffer);

    for (size_t i = 0; i < 200; ++i) values[i] = (int32_t)lcg(&seed) >> 8;
    qsort(values, 200, sizeof values[0], compare);
    /* Adds 199 when the order is right, so a sorting error changes the checksum. */
    for (size_t i = 1; i < 200; ++i) acc += values[i] >= values[i - 1];

    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            /* Entries lie in -128..127, so a sum of eight products is at most 131072 in size. */
            ma[i][j] = (int32_t)(lcg(&seed) & 0xFF) - 128;
            mb[i][j] = (int32_t)(lcg(&seed) & 0xFF) - 128;
        }
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            int32_t s = 0;
            for (int k = 0; k < 8; ++k) s += ma[i][k] * mb[k][j];
            mc[i][j] = s;
            acc += (uint32_t)s;
        }

    for (int i = 0; i < 4; ++i) {
        const int n = snprintf(text, sizeof text, "round %lu: %ld 0x%08lx %s", (unsigned long)seed,
                               (long)mc[i][i], (unsigned long)acc, i & 1 ? "odd" : "even");
        acc += (uint32_t)n + (uint32_t)strlen(text);
    }

    for (uint32_t i = 1; i < 300; ++i) {
        /* The top 12 bits plus one: d is 1 to 4096, so the divisor is not zero. */
        const uint32_t d = (lcg(&seed) >> 20) + 1;
        acc += lcg(&seed) / d + (uint32_t)((int32_t)lcg(&seed) / -(int32_t)d) % 7U;
    }
    return acc;
}

int main(void) {
    crc_init();
    uint32_t acc = 0;
    for (uint32_t r = 0; r < ROUNDS; ++r) {
        /* The factor 31 makes the order of the rounds count, not just their sum. */
        acc = acc * 31U + round_of_work(r * 2654435761U);
        /* Written after the round, so it counts finished rounds. */
        rounds_done = r + 1;
    }
    result = acc;
    for (;;) {
    }
}
