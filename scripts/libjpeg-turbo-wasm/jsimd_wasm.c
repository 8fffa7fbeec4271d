/*
 * WebAssembly SIMD for libjpeg-turbo, behind its jsimd interface: the
 * accurate integer DCTs, the quantizer and its sample conversion, and the
 * RGB <-> YCbCr conversions. Each computes what libjpeg-turbo's C code
 * computes, value for value (check.c holds that), so the page writes the
 * bytes the command line writes. Every other entry point is
 * jsimd_none.c's "not available", which jsimd_none.c itself gives, with
 * the ones defined here renamed out of its way.
 */
#define JPEG_INTERNALS
#define jsimd_can_convsamp jsimd_none_can_convsamp
#define jsimd_convsamp jsimd_none_convsamp
#define jsimd_can_quantize jsimd_none_can_quantize
#define jsimd_quantize jsimd_none_quantize
#define jsimd_can_fdct_islow jsimd_none_can_fdct_islow
#define jsimd_fdct_islow jsimd_none_fdct_islow
#define jsimd_can_idct_islow jsimd_none_can_idct_islow
#define jsimd_idct_islow jsimd_none_idct_islow
#define jsimd_can_rgb_ycc jsimd_none_can_rgb_ycc
#define jsimd_rgb_ycc_convert jsimd_none_rgb_ycc_convert
#define jsimd_can_ycc_rgb jsimd_none_can_ycc_rgb
#define jsimd_ycc_rgb_convert jsimd_none_ycc_rgb_convert
#include "jsimd_none.c"
#undef jsimd_can_convsamp
#undef jsimd_convsamp
#undef jsimd_can_quantize
#undef jsimd_quantize
#undef jsimd_can_fdct_islow
#undef jsimd_fdct_islow
#undef jsimd_can_idct_islow
#undef jsimd_idct_islow
#undef jsimd_can_rgb_ycc
#undef jsimd_rgb_ycc_convert
#undef jsimd_can_ycc_rgb
#undef jsimd_ycc_rgb_convert

#include <stdlib.h>
#include <string.h>
#include <wasm_simd128.h>

/* JSIMD_FORCENONE=1 turns the vector paths off, as on other machines. */
static int simd_off(void) {
    const char* value = getenv("JSIMD_FORCENONE");

    return value != NULL && strcmp(value, "1") == 0;
}

GLOBAL(int)
jsimd_can_convsamp(void) {
    return !simd_off() && DCTSIZE == 8 && BITS_IN_JSAMPLE == 8 && sizeof(DCTELEM) == 2;
}

/* Eight samples of each of eight rows, less CENTERJSAMPLE, as 16 bits. */
GLOBAL(void)
jsimd_convsamp(JSAMPARRAY sample_data, JDIMENSION start_col, DCTELEM* workspace) {
    const v128_t center = wasm_i16x8_splat(CENTERJSAMPLE);
    int row;

    for (row = 0; row < DCTSIZE; row++) {
        v128_t samples = wasm_u16x8_load8x8(sample_data[row] + start_col);
        wasm_v128_store(workspace + row * DCTSIZE, wasm_i16x8_sub(samples, center));
    }
}

GLOBAL(int)
jsimd_can_quantize(void) {
    return !simd_off() && DCTSIZE == 8 && sizeof(JCOEF) == 2 && sizeof(DCTELEM) == 2;
}

/*
 * No widening multiplies (extmul) in this file: JavaScriptCore 2.52's
 * baseline code for them on x86-64 breaks what its interpreter keeps
 * across a call, which hangs or crashes the page. LLVM makes extmul of a
 * product of two widened halves, so the products below are of lanes
 * widened in place, or of a half and a constant.
 */

/* The high 16 bits of each unsigned 16-bit product: the even lanes' and
 * the odd lanes' products, each whole in 32 bits. */
static inline v128_t mulhi_u16(v128_t a, v128_t b) {
    const v128_t low16 = wasm_i32x4_splat(0xffff);
    v128_t even = wasm_i32x4_mul(wasm_v128_and(a, low16), wasm_v128_and(b, low16));
    v128_t odd = wasm_i32x4_mul(wasm_u32x4_shr(a, 16), wasm_u32x4_shr(b, 16));
    return wasm_v128_or(wasm_u32x4_shr(even, 16), wasm_v128_andnot(odd, low16));
}

/* Lanes 0..3 of two signed 16-bit vectors multiplied into 32 bits: a dot
 * product of pairs whose second lane is zero. */
static inline v128_t mul_low_s16(v128_t a, v128_t b) {
    const v128_t zero = wasm_i16x8_splat(0);
    return wasm_i32x4_dot_i16x8(wasm_i16x8_shuffle(a, zero, 0, 8, 1, 8, 2, 8, 3, 8),
                                wasm_i16x8_shuffle(b, b, 0, 0, 1, 1, 2, 2, 3, 3));
}

/* And lanes 4..7. */
static inline v128_t mul_high_s16(v128_t a, v128_t b) {
    const v128_t zero = wasm_i16x8_splat(0);
    return wasm_i32x4_dot_i16x8(wasm_i16x8_shuffle(a, zero, 4, 8, 5, 8, 6, 8, 7, 8),
                                wasm_i16x8_shuffle(b, b, 4, 4, 5, 5, 6, 6, 7, 7));
}

/*
 * As the x86 SIMD quantizer: the magnitude, plus the correction, times the
 * reciprocal and then the scale (each keeping the high half), with the sign
 * given back. divisors holds 64 reciprocals, 64 corrections, 64 scales.
 */
GLOBAL(void)
jsimd_quantize(JCOEFPTR coef_block, DCTELEM* divisors, DCTELEM* workspace) {
    int i;

    for (i = 0; i < DCTSIZE2; i += 8) {
        v128_t value = wasm_v128_load(workspace + i);
        v128_t sign = wasm_i16x8_shr(value, 15);
        v128_t magnitude = wasm_i16x8_sub(wasm_v128_xor(value, sign), sign);

        magnitude = wasm_i16x8_add(magnitude, wasm_v128_load(divisors + DCTSIZE2 + i));
        magnitude = mulhi_u16(magnitude, wasm_v128_load(divisors + i));
        magnitude = mulhi_u16(magnitude, wasm_v128_load(divisors + DCTSIZE2 * 2 + i));
        wasm_v128_store(coef_block + i, wasm_i16x8_sub(wasm_v128_xor(magnitude, sign), sign));
    }
}

/* The accurate integer DCTs, as jfdctint.c and jidctint.c compute them:
 * the same 32-bit sums, products and shifts, for eight rows or columns at
 * once. */

#define CONST_BITS 13
#define PASS1_BITS 2

#define F_0_298 2446
#define F_0_390 3196
#define F_0_541 4433
#define F_0_765 6270
#define F_0_899 7373
#define F_1_175 9633
#define F_1_501 12299
#define F_1_847 15137
#define F_1_961 16069
#define F_2_053 16819
#define F_2_562 20995
#define F_3_072 25172

static inline v128_t mul32(v128_t x, int32_t c) {
    return wasm_i32x4_mul(x, wasm_i32x4_splat(c));
}

/* DESCALE: shift right by n, rounding half up, as the C code's macro. */
static inline v128_t descale(v128_t x, int n) {
    return wasm_i32x4_shr(wasm_i32x4_add(x, wasm_i32x4_splat(1 << (n - 1))), n);
}

/* Eight 16-bit lanes from two vectors of 32, each cut to its low half (the
 * C code's cast to a 16-bit DCTELEM). */
static inline v128_t cut16(v128_t low, v128_t high) {
    return wasm_i8x16_shuffle(low, high, 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29);
}

static void transpose16(v128_t v[8]) {
    v128_t t[8], u[8];
    int i;

    for (i = 0; i < 4; i++) {
        t[2 * i] = wasm_i16x8_shuffle(v[2 * i], v[2 * i + 1], 0, 8, 1, 9, 2, 10, 3, 11);
        t[2 * i + 1] = wasm_i16x8_shuffle(v[2 * i], v[2 * i + 1], 4, 12, 5, 13, 6, 14, 7, 15);
    }
    for (i = 0; i < 2; i++) {
        u[4 * i] = wasm_i32x4_shuffle(t[4 * i], t[4 * i + 2], 0, 4, 1, 5);
        u[4 * i + 1] = wasm_i32x4_shuffle(t[4 * i], t[4 * i + 2], 2, 6, 3, 7);
        u[4 * i + 2] = wasm_i32x4_shuffle(t[4 * i + 1], t[4 * i + 3], 0, 4, 1, 5);
        u[4 * i + 3] = wasm_i32x4_shuffle(t[4 * i + 1], t[4 * i + 3], 2, 6, 3, 7);
    }
    for (i = 0; i < 4; i++) {
        v[2 * i] = wasm_i64x2_shuffle(u[i], u[i + 4], 0, 2);
        v[2 * i + 1] = wasm_i64x2_shuffle(u[i], u[i + 4], 1, 3);
    }
}

/* Four vectors of four 32-bit lanes, rows made columns. */
static void transpose32(v128_t* a, v128_t* b, v128_t* c, v128_t* d) {
    v128_t t0 = wasm_i32x4_shuffle(*a, *b, 0, 4, 1, 5);
    v128_t t1 = wasm_i32x4_shuffle(*a, *b, 2, 6, 3, 7);
    v128_t t2 = wasm_i32x4_shuffle(*c, *d, 0, 4, 1, 5);
    v128_t t3 = wasm_i32x4_shuffle(*c, *d, 2, 6, 3, 7);

    *a = wasm_i64x2_shuffle(t0, t2, 0, 2);
    *b = wasm_i64x2_shuffle(t0, t2, 1, 3);
    *c = wasm_i64x2_shuffle(t1, t3, 0, 2);
    *d = wasm_i64x2_shuffle(t1, t3, 1, 3);
}

/*
 * One pass of the forward DCT over four rows or columns: d[k] holds their
 * k-th elements. Gives out[0] and out[4] unscaled, the others before their
 * DESCALE.
 */
static inline void fdct_1d(const v128_t d[8], v128_t out[8]) {
    v128_t tmp0 = wasm_i32x4_add(d[0], d[7]), tmp7 = wasm_i32x4_sub(d[0], d[7]);
    v128_t tmp1 = wasm_i32x4_add(d[1], d[6]), tmp6 = wasm_i32x4_sub(d[1], d[6]);
    v128_t tmp2 = wasm_i32x4_add(d[2], d[5]), tmp5 = wasm_i32x4_sub(d[2], d[5]);
    v128_t tmp3 = wasm_i32x4_add(d[3], d[4]), tmp4 = wasm_i32x4_sub(d[3], d[4]);
    v128_t tmp10 = wasm_i32x4_add(tmp0, tmp3), tmp13 = wasm_i32x4_sub(tmp0, tmp3);
    v128_t tmp11 = wasm_i32x4_add(tmp1, tmp2), tmp12 = wasm_i32x4_sub(tmp1, tmp2);
    v128_t z1, z2, z3, z4, z5;

    out[0] = wasm_i32x4_add(tmp10, tmp11);
    out[4] = wasm_i32x4_sub(tmp10, tmp11);
    z1 = mul32(wasm_i32x4_add(tmp12, tmp13), F_0_541);
    out[2] = wasm_i32x4_add(z1, mul32(tmp13, F_0_765));
    out[6] = wasm_i32x4_add(z1, mul32(tmp12, -F_1_847));

    z1 = wasm_i32x4_add(tmp4, tmp7);
    z2 = wasm_i32x4_add(tmp5, tmp6);
    z3 = wasm_i32x4_add(tmp4, tmp6);
    z4 = wasm_i32x4_add(tmp5, tmp7);
    z5 = mul32(wasm_i32x4_add(z3, z4), F_1_175);
    tmp4 = mul32(tmp4, F_0_298);
    tmp5 = mul32(tmp5, F_2_053);
    tmp6 = mul32(tmp6, F_3_072);
    tmp7 = mul32(tmp7, F_1_501);
    z1 = mul32(z1, -F_0_899);
    z2 = mul32(z2, -F_2_562);
    z3 = wasm_i32x4_add(mul32(z3, -F_1_961), z5);
    z4 = wasm_i32x4_add(mul32(z4, -F_0_390), z5);
    out[7] = wasm_i32x4_add(tmp4, wasm_i32x4_add(z1, z3));
    out[5] = wasm_i32x4_add(tmp5, wasm_i32x4_add(z2, z4));
    out[3] = wasm_i32x4_add(tmp6, wasm_i32x4_add(z2, z3));
    out[1] = wasm_i32x4_add(tmp7, wasm_i32x4_add(z1, z4));
}

GLOBAL(int)
jsimd_can_fdct_islow(void) {
    return !simd_off() && DCTSIZE == 8 && sizeof(DCTELEM) == 2;
}

/* Rows first, then columns, each pass's results cut to 16 bits. */
GLOBAL(void)
jsimd_fdct_islow(DCTELEM* data) {
    v128_t v[8], low[8], high[8], out_low[8], out_high[8];
    int pass, k;

    for (k = 0; k < 8; k++)
        v[k] = wasm_v128_load(data + k * DCTSIZE);
    for (pass = 0; pass < 2; pass++) {
        /* The first pass needs each row's k-th elements together. */
        if (pass == 0)
            transpose16(v);
        for (k = 0; k < 8; k++) {
            low[k] = wasm_i32x4_extend_low_i16x8(v[k]);
            high[k] = wasm_i32x4_extend_high_i16x8(v[k]);
        }
        fdct_1d(low, out_low);
        fdct_1d(high, out_high);
        for (k = 0; k < 8; k++) {
            if (pass == 0 && (k == 0 || k == 4)) {
                out_low[k] = wasm_i32x4_shl(out_low[k], PASS1_BITS);
                out_high[k] = wasm_i32x4_shl(out_high[k], PASS1_BITS);
            } else {
                int n = k == 0 || k == 4 ? PASS1_BITS
                        : pass == 0      ? CONST_BITS - PASS1_BITS
                                         : CONST_BITS + PASS1_BITS;
                out_low[k] = descale(out_low[k], n);
                out_high[k] = descale(out_high[k], n);
            }
            v[k] = cut16(out_low[k], out_high[k]);
        }
        /* Back to rows: the second pass takes each column's elements, which
         * are the rows themselves. */
        if (pass == 0)
            transpose16(v);
    }
    for (k = 0; k < 8; k++)
        wasm_v128_store(data + k * DCTSIZE, v[k]);
}

/*
 * One pass of the inverse DCT over four rows or columns: d[k] holds their
 * k-th elements. Gives the eight sums before their DESCALE, in output
 * order.
 */
static inline void idct_1d(const v128_t d[8], v128_t out[8]) {
    v128_t z1, z2, z3, z4, z5, tmp0, tmp1, tmp2, tmp3, tmp10, tmp11, tmp12, tmp13;

    z1 = mul32(wasm_i32x4_add(d[2], d[6]), F_0_541);
    tmp2 = wasm_i32x4_add(z1, mul32(d[6], -F_1_847));
    tmp3 = wasm_i32x4_add(z1, mul32(d[2], F_0_765));
    tmp0 = wasm_i32x4_shl(wasm_i32x4_add(d[0], d[4]), CONST_BITS);
    tmp1 = wasm_i32x4_shl(wasm_i32x4_sub(d[0], d[4]), CONST_BITS);
    tmp10 = wasm_i32x4_add(tmp0, tmp3);
    tmp13 = wasm_i32x4_sub(tmp0, tmp3);
    tmp11 = wasm_i32x4_add(tmp1, tmp2);
    tmp12 = wasm_i32x4_sub(tmp1, tmp2);

    tmp0 = d[7];
    tmp1 = d[5];
    tmp2 = d[3];
    tmp3 = d[1];
    z1 = wasm_i32x4_add(tmp0, tmp3);
    z2 = wasm_i32x4_add(tmp1, tmp2);
    z3 = wasm_i32x4_add(tmp0, tmp2);
    z4 = wasm_i32x4_add(tmp1, tmp3);
    z5 = mul32(wasm_i32x4_add(z3, z4), F_1_175);
    tmp0 = mul32(tmp0, F_0_298);
    tmp1 = mul32(tmp1, F_2_053);
    tmp2 = mul32(tmp2, F_3_072);
    tmp3 = mul32(tmp3, F_1_501);
    z1 = mul32(z1, -F_0_899);
    z2 = mul32(z2, -F_2_562);
    z3 = wasm_i32x4_add(mul32(z3, -F_1_961), z5);
    z4 = wasm_i32x4_add(mul32(z4, -F_0_390), z5);
    tmp0 = wasm_i32x4_add(tmp0, wasm_i32x4_add(z1, z3));
    tmp1 = wasm_i32x4_add(tmp1, wasm_i32x4_add(z2, z4));
    tmp2 = wasm_i32x4_add(tmp2, wasm_i32x4_add(z2, z3));
    tmp3 = wasm_i32x4_add(tmp3, wasm_i32x4_add(z1, z4));

    out[0] = wasm_i32x4_add(tmp10, tmp3);
    out[7] = wasm_i32x4_sub(tmp10, tmp3);
    out[1] = wasm_i32x4_add(tmp11, tmp2);
    out[6] = wasm_i32x4_sub(tmp11, tmp2);
    out[2] = wasm_i32x4_add(tmp12, tmp1);
    out[5] = wasm_i32x4_sub(tmp12, tmp1);
    out[3] = wasm_i32x4_add(tmp13, tmp0);
    out[4] = wasm_i32x4_sub(tmp13, tmp0);
}

GLOBAL(int)
jsimd_can_idct_islow(void) {
    return !simd_off() && DCTSIZE == 8 && BITS_IN_JSAMPLE == 8 && sizeof(JCOEF) == 2 &&
           sizeof(ISLOW_MULT_TYPE) == 2;
}

/*
 * Columns first (the coefficients' rows hold them), then rows. The C code's
 * shortcuts for zero coefficients give what the full sums give, so there
 * are none. A sample outside 0..255 is what jidctint.c's range_limit[x &
 * RANGE_MASK] gives: x wraps to -512..511, then is clamped.
 */
GLOBAL(void)
jsimd_idct_islow(j_decompress_ptr cinfo, jpeg_component_info* compptr, JCOEFPTR coef_block,
                 JSAMPARRAY output_buf, JDIMENSION output_col) {
    const ISLOW_MULT_TYPE* quant = (const ISLOW_MULT_TYPE*)compptr->dct_table;
    v128_t low[8], high[8], out_low[8], out_high[8], rows[8];
    const v128_t wrap = wasm_i32x4_splat(512), mask = wasm_i32x4_splat(1023);
    const v128_t center = wasm_i32x4_splat(512 - CENTERJSAMPLE);
    const v128_t zero = wasm_i32x4_splat(0), top = wasm_i32x4_splat(MAXJSAMPLE);
    int k;

    (void)cinfo;
    for (k = 0; k < 8; k++) {
        v128_t coef = wasm_v128_load(coef_block + k * DCTSIZE);
        v128_t q = wasm_v128_load(quant + k * DCTSIZE);

        low[k] = mul_low_s16(coef, q);
        high[k] = mul_high_s16(coef, q);
    }
    idct_1d(low, out_low);
    idct_1d(high, out_high);
    for (k = 0; k < 8; k++) {
        out_low[k] = descale(out_low[k], CONST_BITS - PASS1_BITS);
        out_high[k] = descale(out_high[k], CONST_BITS - PASS1_BITS);
    }
    /* out_low[r] holds row r's columns 0..3, out_high[r] its 4..7. The
     * rows' pass takes column k of rows 0..3 in low[k], of rows 4..7 in
     * high[k]. */
    transpose32(&out_low[0], &out_low[1], &out_low[2], &out_low[3]);
    transpose32(&out_low[4], &out_low[5], &out_low[6], &out_low[7]);
    transpose32(&out_high[0], &out_high[1], &out_high[2], &out_high[3]);
    transpose32(&out_high[4], &out_high[5], &out_high[6], &out_high[7]);
    for (k = 0; k < 4; k++) {
        low[k] = out_low[k];
        high[k] = out_low[k + 4];
        low[k + 4] = out_high[k];
        high[k + 4] = out_high[k + 4];
    }
    idct_1d(low, out_low);
    idct_1d(high, out_high);
    for (k = 0; k < 8; k++) {
        v128_t l = descale(out_low[k], CONST_BITS + PASS1_BITS + 3);
        v128_t h = descale(out_high[k], CONST_BITS + PASS1_BITS + 3);

        l = wasm_i32x4_sub(wasm_v128_and(wasm_i32x4_add(l, wrap), mask), center);
        h = wasm_i32x4_sub(wasm_v128_and(wasm_i32x4_add(h, wrap), mask), center);
        l = wasm_i32x4_min(wasm_i32x4_max(l, zero), top);
        h = wasm_i32x4_min(wasm_i32x4_max(h, zero), top);
        rows[k] = wasm_i16x8_narrow_i32x4(l, h);
    }
    /* rows[k] holds column k of rows 0..7. */
    transpose16(rows);
    for (k = 0; k < 8; k += 2) {
        v128_t bytes = wasm_u8x16_narrow_i16x8(rows[k], rows[k + 1]);

        wasm_v128_store64_lane(output_buf[k] + output_col, bytes, 0);
        wasm_v128_store64_lane(output_buf[k + 1] + output_col, bytes, 1);
    }
}

/* Colour conversion, as jccolor.c's and jdcolor.c's tables give it: each
 * table entry is a product of a pixel value and a fixed-point constant, so
 * the products themselves give the same sums. 16 pixels at a time, a
 * row's last ones one by one. */

#define SCALEBITS 16
#define ONE_HALF ((JLONG)1 << (SCALEBITS - 1))
#define FIX16(x) ((JLONG)((x) * (1L << SCALEBITS) + 0.5))
#define CBCR_OFFSET ((JLONG)CENTERJSAMPLE << SCALEBITS)

/*
 * Swizzle masks between 16 interleaved pixels of `size` bytes (`size`
 * vectors) and one channel's 16 bytes: pick[k] takes the channel at byte
 * `offset` of each pixel from vector k, put[k] puts it back into vector k.
 * An index of 0x80 gives 0.
 */
typedef struct {
    v128_t pick[4], put[4];
} channel_masks;

static void make_masks(channel_masks* m, int size, int offset) {
    uint8_t pick[16], put[16];
    int k, i;

    for (k = 0; k < size; k++) {
        for (i = 0; i < 16; i++) {
            int from = size * i + offset - 16 * k;
            int byte = 16 * k + i;

            pick[i] = from >= 0 && from < 16 ? (uint8_t)from : 0x80;
            put[i] = byte % size == offset ? (uint8_t)(byte / size) : 0x80;
        }
        m->pick[k] = wasm_v128_load(pick);
        m->put[k] = wasm_v128_load(put);
    }
}

static inline v128_t pick_channel(const v128_t* pixels, const channel_masks* m, int size) {
    v128_t channel = wasm_i8x16_swizzle(pixels[0], m->pick[0]);
    int k;

    for (k = 1; k < size; k++)
        channel = wasm_v128_or(channel, wasm_i8x16_swizzle(pixels[k], m->pick[k]));
    return channel;
}

GLOBAL(int)
jsimd_can_rgb_ycc(void) {
    return !simd_off() && BITS_IN_JSAMPLE == 8 && sizeof(JDIMENSION) == 4;
}

/* Products of eight u16 lanes with a u16 constant, lanes 0..3 or 4..7. */
#define PRODUCT(half, x, c) \
    wasm_i32x4_mul(wasm_u32x4_extend_##half##_u16x8(x), wasm_i32x4_splat((uint16_t)(c)))

/*
 * Y, Cb and Cr of eight pixels, each weight's product taken by its
 * magnitude and added or subtracted: the 32-bit sums wrap, and their
 * results are never negative.
 */
#define Y_HALF(half, r, g, b)                                                                   \
    wasm_u32x4_shr(                                                                             \
        wasm_i32x4_add(                                                                         \
            wasm_i32x4_add(PRODUCT(half, r, FIX16(0.29900)), PRODUCT(half, g, FIX16(0.58700))), \
            wasm_i32x4_add(PRODUCT(half, b, FIX16(0.11400)), wasm_i32x4_splat(ONE_HALF))),      \
        SCALEBITS)
#define CB_HALF(half, r, g, b)                                                                  \
    wasm_u32x4_shr(wasm_i32x4_sub(wasm_i32x4_add(PRODUCT(half, b, FIX16(0.50000)),              \
                                                 wasm_i32x4_splat(CBCR_OFFSET + ONE_HALF - 1)), \
                                  wasm_i32x4_add(PRODUCT(half, r, FIX16(0.16874)),              \
                                                 PRODUCT(half, g, FIX16(0.33126)))),            \
                   SCALEBITS)
#define CR_HALF(half, r, g, b)                                                                  \
    wasm_u32x4_shr(wasm_i32x4_sub(wasm_i32x4_add(PRODUCT(half, r, FIX16(0.50000)),              \
                                                 wasm_i32x4_splat(CBCR_OFFSET + ONE_HALF - 1)), \
                                  wasm_i32x4_add(PRODUCT(half, g, FIX16(0.41869)),              \
                                                 PRODUCT(half, b, FIX16(0.08131)))),            \
                   SCALEBITS)

static inline v128_t y_of(v128_t r, v128_t g, v128_t b) {
    return wasm_u16x8_narrow_i32x4(Y_HALF(low, r, g, b), Y_HALF(high, r, g, b));
}

static inline v128_t cb_of(v128_t r, v128_t g, v128_t b) {
    return wasm_u16x8_narrow_i32x4(CB_HALF(low, r, g, b), CB_HALF(high, r, g, b));
}

static inline v128_t cr_of(v128_t r, v128_t g, v128_t b) {
    return wasm_u16x8_narrow_i32x4(CR_HALF(low, r, g, b), CR_HALF(high, r, g, b));
}

GLOBAL(void)
jsimd_rgb_ycc_convert(j_compress_ptr cinfo, JSAMPARRAY input_buf, JSAMPIMAGE output_buf,
                      JDIMENSION output_row, int num_rows) {
    const int size = rgb_pixelsize[cinfo->in_color_space];
    const int red = rgb_red[cinfo->in_color_space];
    const int green = rgb_green[cinfo->in_color_space];
    const int blue = rgb_blue[cinfo->in_color_space];
    const JDIMENSION width = cinfo->image_width;
    channel_masks rm, gm, bm;

    make_masks(&rm, size, red);
    make_masks(&gm, size, green);
    make_masks(&bm, size, blue);
    while (--num_rows >= 0) {
        JSAMPROW in = *input_buf++;
        JSAMPROW out0 = output_buf[0][output_row];
        JSAMPROW out1 = output_buf[1][output_row];
        JSAMPROW out2 = output_buf[2][output_row];
        JDIMENSION col = 0;

        output_row++;
        for (; col + 16 <= width; col += 16, in += 16 * size) {
            v128_t pixels[4], r, g, b, rl, gl, bl, rh, gh, bh;
            int k;

            for (k = 0; k < size; k++)
                pixels[k] = wasm_v128_load(in + 16 * k);
            r = pick_channel(pixels, &rm, size);
            g = pick_channel(pixels, &gm, size);
            b = pick_channel(pixels, &bm, size);
            rl = wasm_u16x8_extend_low_u8x16(r);
            gl = wasm_u16x8_extend_low_u8x16(g);
            bl = wasm_u16x8_extend_low_u8x16(b);
            rh = wasm_u16x8_extend_high_u8x16(r);
            gh = wasm_u16x8_extend_high_u8x16(g);
            bh = wasm_u16x8_extend_high_u8x16(b);
            wasm_v128_store(out0 + col,
                            wasm_u8x16_narrow_i16x8(y_of(rl, gl, bl), y_of(rh, gh, bh)));
            wasm_v128_store(out1 + col,
                            wasm_u8x16_narrow_i16x8(cb_of(rl, gl, bl), cb_of(rh, gh, bh)));
            wasm_v128_store(out2 + col,
                            wasm_u8x16_narrow_i16x8(cr_of(rl, gl, bl), cr_of(rh, gh, bh)));
        }
        for (; col < width; col++, in += size) {
            JLONG r = in[red], g = in[green], b = in[blue];

            out0[col] = (JSAMPLE)((FIX16(0.29900) * r + FIX16(0.58700) * g + FIX16(0.11400) * b +
                                   ONE_HALF) >>
                                  SCALEBITS);
            out1[col] = (JSAMPLE)((-FIX16(0.16874) * r - FIX16(0.33126) * g + FIX16(0.50000) * b +
                                   CBCR_OFFSET + ONE_HALF - 1) >>
                                  SCALEBITS);
            out2[col] = (JSAMPLE)((FIX16(0.50000) * r - FIX16(0.41869) * g - FIX16(0.08131) * b +
                                   CBCR_OFFSET + ONE_HALF - 1) >>
                                  SCALEBITS);
        }
    }
}

GLOBAL(int)
jsimd_can_ycc_rgb(void) {
    return !simd_off() && BITS_IN_JSAMPLE == 8 && sizeof(JDIMENSION) == 4;
}

/* RIGHT_SHIFT(c * x + add, SCALEBITS) for x in four 32-bit lanes. */
static inline v128_t scaled(v128_t x, JLONG c, JLONG add) {
    return wasm_i32x4_shr(
        wasm_i32x4_add(wasm_i32x4_mul(x, wasm_i32x4_splat(c)), wasm_i32x4_splat(add)), SCALEBITS);
}

/* y plus each of four 32-bit offsets, clamped to 0..255 as range_limit
 * does, for 16 pixels: offsets[0..3] for pixels 0..3 and so on. */
static inline v128_t plus(v128_t y, const v128_t offsets[4]) {
    v128_t low = wasm_u16x8_extend_low_u8x16(y);
    v128_t high = wasm_u16x8_extend_high_u8x16(y);

    low = wasm_i16x8_add(low, wasm_i16x8_narrow_i32x4(offsets[0], offsets[1]));
    high = wasm_i16x8_add(high, wasm_i16x8_narrow_i32x4(offsets[2], offsets[3]));
    return wasm_u8x16_narrow_i16x8(low, high);
}

/* The 16 chroma values less CENTERJSAMPLE, in four vectors of 32 bits. */
static inline void centred(v128_t c, v128_t out[4]) {
    v128_t low = wasm_i16x8_sub(wasm_u16x8_extend_low_u8x16(c), wasm_i16x8_splat(CENTERJSAMPLE));
    v128_t high = wasm_i16x8_sub(wasm_u16x8_extend_high_u8x16(c), wasm_i16x8_splat(CENTERJSAMPLE));

    out[0] = wasm_i32x4_extend_low_i16x8(low);
    out[1] = wasm_i32x4_extend_high_i16x8(low);
    out[2] = wasm_i32x4_extend_low_i16x8(high);
    out[3] = wasm_i32x4_extend_high_i16x8(high);
}

GLOBAL(void)
jsimd_ycc_rgb_convert(j_decompress_ptr cinfo, JSAMPIMAGE input_buf, JDIMENSION input_row,
                      JSAMPARRAY output_buf, int num_rows) {
    const int size = rgb_pixelsize[cinfo->out_color_space];
    const int red = rgb_red[cinfo->out_color_space];
    const int green = rgb_green[cinfo->out_color_space];
    const int blue = rgb_blue[cinfo->out_color_space];
    /* A fourth byte is an opaque alpha, as the C code writes it. */
    const int alpha = size == 4 ? 6 - red - green - blue : -1;
    const JDIMENSION width = cinfo->output_width;
    const JSAMPLE* range_limit = cinfo->sample_range_limit;
    channel_masks rm, gm, bm, am;

    make_masks(&rm, size, red);
    make_masks(&gm, size, green);
    make_masks(&bm, size, blue);
    if (alpha >= 0)
        make_masks(&am, size, alpha);
    while (--num_rows >= 0) {
        JSAMPROW in0 = input_buf[0][input_row];
        JSAMPROW in1 = input_buf[1][input_row];
        JSAMPROW in2 = input_buf[2][input_row];
        JSAMPROW out = *output_buf++;
        JDIMENSION col = 0;

        input_row++;
        for (; col + 16 <= width; col += 16, out += 16 * size) {
            v128_t y = wasm_v128_load(in0 + col), cb[4], cr[4], ro[4], go[4], bo[4];
            v128_t r, g, b, opaque = wasm_i8x16_splat((char)MAXJSAMPLE);
            int k;

            centred(wasm_v128_load(in1 + col), cb);
            centred(wasm_v128_load(in2 + col), cr);
            for (k = 0; k < 4; k++) {
                ro[k] = scaled(cr[k], FIX16(1.40200), ONE_HALF);
                bo[k] = scaled(cb[k], FIX16(1.77200), ONE_HALF);
                go[k] = wasm_i32x4_shr(
                    wasm_i32x4_add(
                        wasm_i32x4_mul(cb[k], wasm_i32x4_splat(-FIX16(0.34414))),
                        wasm_i32x4_add(wasm_i32x4_mul(cr[k], wasm_i32x4_splat(-FIX16(0.71414))),
                                       wasm_i32x4_splat(ONE_HALF))),
                    SCALEBITS);
            }
            r = plus(y, ro);
            g = plus(y, go);
            b = plus(y, bo);
            for (k = 0; k < size; k++) {
                v128_t pixels = wasm_v128_or(wasm_v128_or(wasm_i8x16_swizzle(r, rm.put[k]),
                                                          wasm_i8x16_swizzle(g, gm.put[k])),
                                             wasm_i8x16_swizzle(b, bm.put[k]));

                if (alpha >= 0)
                    pixels = wasm_v128_or(pixels, wasm_i8x16_swizzle(opaque, am.put[k]));
                wasm_v128_store(out + 16 * k, pixels);
            }
        }
        for (; col < width; col++, out += size) {
            int y = in0[col], x_cb = in1[col] - CENTERJSAMPLE;
            int x_cr = in2[col] - CENTERJSAMPLE;

            out[red] =
                range_limit[y + (int)RIGHT_SHIFT(FIX16(1.40200) * x_cr + ONE_HALF, SCALEBITS)];
            out[green] = range_limit[y + (int)RIGHT_SHIFT(-FIX16(0.34414) * x_cb + ONE_HALF -
                                                              FIX16(0.71414) * x_cr,
                                                          SCALEBITS)];
            out[blue] =
                range_limit[y + (int)RIGHT_SHIFT(FIX16(1.77200) * x_cb + ONE_HALF, SCALEBITS)];
            if (alpha >= 0)
                out[alpha] = MAXJSAMPLE;
        }
    }
}
