/* Compiled code of the kinds firmware is made of, for the lock-step harness: a CRC,
 * sorting, a small matrix product, division, 64-bit arithmetic, a switch, bit tricks and
 * formatting through newlib. Runs from reset and ends in done(). */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

void init_memory(void);

/* Volatile, so the compiler has to emit every store and cannot drop the computations behind them. */
volatile uint32_t results[16];
static uint32_t words[64];
static char text[96];

static uint32_t seed = 12345u;
static uint32_t next(void) {
    /* Unsigned arithmetic wraps modulo 2^32. The low bits of such a generator repeat quickly, so
       the return value folds the high half into them: the first seed, 0xD3DC167E, returns
       0xD3DCC5A2. */
    seed = seed * 1103515245u + 12345u;
    return seed ^ (seed >> 16);
}

static uint32_t crc32(const uint8_t* p, size_t n) {
    static uint32_t table[256];
    /* Entry 1 tells whether the table is built; entry 0 would not do, since it is 0 even
       afterwards. */
    if (!table[1])
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            /* One step per bit, low bit first. For i = 128 seven shifts bring c to 1 and the
               eighth step gives 0xEDB88320. */
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    uint32_t crc = 0xFFFFFFFFu;
    while (n--) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    /* With n = 0 the inversion cancels the starting value and the result is 0. */
    return ~crc;
}

static void sort(uint32_t* a, int n) {
    for (int i = 1; i < n; ++i) {
        uint32_t v = a[i];
        int j = i - 1;
        /* j is tested first, because it reaches -1 when v is smaller than everything before it.
           Then v goes to index 0. */
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

static int32_t matrix(void) {
    int32_t a[4][4], b[4][4], c[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            /* Entries lie in -100..99, so a sum of four products stays within 40000 in magnitude,
               far from overflow. */
            a[i][j] = (int32_t)(next() % 200) - 100;
            b[i][j] = (int32_t)(next() % 200) - 100;
        }
    int32_t trace = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            int32_t s = 0;
            for (int k = 0; k < 4; ++k) s += a[i][k] * b[k][j];
            c[i][j] = s;
        }
    for (int i = 0; i < 4; ++i) trace += c[i][i] - c[i][3 - i];
    return trace;
}

static uint32_t divisions(void) {
    uint32_t acc = 0;
    for (int i = 1; i < 40; ++i) {
        int32_t x = (int32_t)next(), y = (int32_t)(next() % 1000) - 500;
        /* y is drawn from -500..499, so zero can occur and has to be replaced before it divides. */
        if (y == 0) y = 7;
        acc += (uint32_t)(x / y) ^ (uint32_t)(x % y);
        acc += next() / (uint32_t)i + next() % (uint32_t)(i * 3 + 1);
    }
    return acc;
}

static uint64_t wide(void) {
    uint64_t a = ((uint64_t)next() << 32) | next(), s = 0;
    /* One factor is zero-extended and the other sign-extended; their product still fits in 64
       signed bits. */
    int64_t m = (int64_t)next() * (int32_t)next();
    for (int i = 0; i < 8; ++i) {
        s += a * (next() | 1u) + (uint64_t)m;
        /* Rotates right by 3, so no bits of a are lost over the rounds. */
        a = (a >> 3) | (a << 61);
        m -= (int64_t)(int32_t)next() * 3;
    }
    return s + (uint64_t)(a / 1000003u);
}

static int classify(uint32_t v) {
    switch (v % 11) {
        case 0: return 3;
        case 1: return v & 7;
        case 2: return (int)(v >> 28);
        /* The count is undefined for 0, which `| 1` rules out; v = 3 gives 30. */
        case 3: return __builtin_clz(v | 1);
        case 4: return __builtin_popcount(v);
        case 5: return (int)((v * 5u) >> 30);
        case 6: return -1;
        case 7: return (int16_t)v > 0;
        case 8: return (int8_t)(v >> 8);
        case 9: return (int)__builtin_bswap32(v) & 0xFF;
        default: return 42;
    }
}

struct Fields {
    /* The widths add up to 32, so the struct fills one word, and round_() can copy it into a
       single results element. */
    unsigned a : 3, b : 7, c : 12, d : 10;
};

/* newlib's allocator, should formatting want one: a small heap in .bss. */
void* _sbrk(ptrdiff_t n) {
    static uint8_t heap[1024];
    static size_t used;
    /* Shrinking is refused, and (void*)-1 is how sbrk reports failure. A request of 0 returns the
       current end. */
    if (n < 0 || used + (size_t)n > sizeof heap) return (void*)-1;
    void* p = heap + used;
    used += (size_t)n;
    return p;
}

/* noinline keeps this a function with an address of its own, at which a run can be recognised as
   finished. */
__attribute__((noinline)) void done(void) {
    for (;;) {
    }
}

static void round_(void) {
    for (int i = 0; i < 64; ++i) words[i] = next();
    results[0] = crc32((const uint8_t*)words, sizeof words);
    sort(words, 64);
    results[1] = words[0] ^ words[63];
    results[2] = (uint32_t)matrix();
    results[3] = divisions();
    const uint64_t w = wide();
    results[4] = (uint32_t)w;
    results[5] = (uint32_t)(w >> 32);
    int sum = 0;
    for (int i = 0; i < 64; ++i) sum += classify(words[i]);
    results[6] = (uint32_t)sum;
    struct Fields f = {0};
    for (int i = 0; i < 16; ++i) {
        /* Fields wrap at their width: adding 0..15 gives 120, which is 0 in the 3 bits of a, and d
           ends at 1024 - 360 = 664. */
        f.a += i;
        f.b ^= words[i];
        f.c += words[i] >> 7;
        f.d -= i * 3;
    }
    memcpy((void*)&results[7], &f, sizeof f);
    /* At most 42 characters, so text is never truncated and n equals its length. */
    int n = snprintf(text, sizeof text, "%d %u %x %s %05d|%-4s|", (int)words[5], (unsigned)words[7],
                     (unsigned)(words[9] & 0xFFFFu), "ok", (int)(words[1] % 100000u), "ab");
    results[8] = (uint32_t)n ^ crc32((const uint8_t*)text, strlen(text));
    memset(words, 0x5A, 40);
    /* 64 bytes are 16 words: the 10 just overwritten and 6 still holding sorted values. */
    results[9] = crc32((const uint8_t*)words, 64);
}

void Reset_Handler(void) {
    /* Must come first: seed and the CRC table depend on their static initial values, which RAM
       does not hold at reset. */
    init_memory();
    /* Rounds on fresh operands: each round's results feed the next one's seed. */
    for (int r = 0; r < 10; ++r) {
        round_();
        seed ^= results[0] + results[3] + results[8];
    }
    done();
}
