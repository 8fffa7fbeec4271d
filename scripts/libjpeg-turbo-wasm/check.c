/*
 * Checks libjpeg-turbo's WebAssembly vector paths against its C paths:
 * pictures of every RGB layout, odd sizes and three subsamplings, encoded
 * and decoded with JSIMD_FORCENONE=1 and without, must give the same bytes;
 * and the DCTs must give the C DCTs' results on random blocks, coefficients
 * of any 16-bit value included. Exits 1 at the first difference.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#define JPEG_INTERNALS
/* libjpeg-turbo's headers need this order. */
// clang-format off
#include "jinclude.h"
#include "jpeglib.h"
#include "jdct.h"
#include "jsimd.h"
#include "jsimddct.h"
// clang-format on

static unsigned seed = 12345;
// A linear congruential generator modulo 2^32. The low bits of such a state repeat with short
// periods (the lowest just alternates), so the shift drops eight of them and leaves a value of 24
// bits. The fixed seed gives every run the same pictures and blocks, so a reported case can be
// reproduced.
static unsigned next(void) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// simd_off() in jsimd_wasm.c reads this variable again at each jsimd_can_ call, so a switch takes
// effect for the next encode() or decode() within the same process.
static void simd(int on) {
    if (on)
        unsetenv("JSIMD_FORCENONE");
    else
        setenv("JSIMD_FORCENONE", "1", 1);
}

// Compresses tightly packed rows of `size` bytes a pixel. The caller frees the result. The
// standard error manager exits the process on a fatal error, so there is no failure value to test
// for.
static unsigned char* encode(const unsigned char* pixels, int width, int height,
                             J_COLOR_SPACE space, int size, int h, int v, int quality,
                             unsigned long* length) {
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr error;
    unsigned char* out = NULL;
    int row;

    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    // With `out` NULL the library allocates the buffer itself; `out` and `length` are final only
    // after jpeg_finish_compress.
    jpeg_mem_dest(&c, &out, length);
    c.image_width = width;
    c.image_height = height;
    c.input_components = size;
    c.in_color_space = space;
    // Needs in_color_space already set, and resets the sampling factors, so they are assigned
    // after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // Only the first component's factors change; the chroma ones stay 1x1. So 2,2 halves chroma
    // both ways, 2,1 halves it across only, and 1,1 keeps it whole.
    c.comp_info[0].h_samp_factor = h;
    c.comp_info[0].v_samp_factor = v;
    jpeg_start_compress(&c, TRUE);
    for (row = 0; row < height; row++) {
        JSAMPROW line = (JSAMPROW)pixels + (size_t)row * width * size;
        jpeg_write_scanlines(&c, &line, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return out;
}

// Decodes to packed rows in the layout asked for, which the caller frees, and stores their total
// size in `bytes`.
static unsigned char* decode(const unsigned char* jpeg, unsigned long length, J_COLOR_SPACE space,
                             size_t* bytes) {
    struct jpeg_decompress_struct d;
    struct jpeg_error_mgr error;
    unsigned char* out;
    size_t stride;

    d.err = jpeg_std_error(&error);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg, length);
    jpeg_read_header(&d, TRUE);
    // Set between these two calls: reading the header puts a default here, and starting picks the
    // converter and output_components from it.
    d.out_color_space = space;
    jpeg_start_decompress(&d);
    stride = (size_t)d.output_width * d.output_components;
    *bytes = stride * d.output_height;
    out = malloc(*bytes);
    while (d.output_scanline < d.output_height) {
        // jpeg_read_scanlines advances output_scanline, which is thus both the loop's counter and
        // the row's index.
        JSAMPROW line = out + stride * d.output_scanline;
        jpeg_read_scanlines(&d, &line, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// Returns the number of cases compared, 7 * 4 * 3 * 3 = 252, or -1 at the first difference.
static int check_pictures(void) {
    static const J_COLOR_SPACE spaces[] = {JCS_EXT_BGR,  JCS_RGB,      JCS_EXT_RGBX, JCS_EXT_BGRX,
                                           JCS_EXT_XBGR, JCS_EXT_XRGB, JCS_EXT_RGBA};
    // The colour converters take 16 pixels at a time and the rest singly: width 1 runs only the
    // single-pixel loop, 17 is one vector and one pixel, 35 two and 3, 333 twenty and 13.
    static const int sizes[][2] = {{1, 1}, {17, 9}, {35, 21}, {333, 67}};
    static const int sampling[][2] = {{2, 2}, {1, 1}, {2, 1}};
    // The index also picks the content: entry 1, quality 100, gets the noise.
    static const int qualities[] = {95, 100, 40};
    int cases = 0;
    size_t s, z, m, q;

    for (s = 0; s < sizeof(spaces) / sizeof(*spaces); s++)
        for (z = 0; z < sizeof(sizes) / sizeof(*sizes); z++)
            for (m = 0; m < 3; m++)
                for (q = 0; q < 3; q++) {
                    int width = sizes[z][0], height = sizes[z][1];
                    int size = spaces[s] == JCS_EXT_BGR || spaces[s] == JCS_RGB ? 3 : 4;
                    size_t n = (size_t)width * height * size, i, b1, b2;
                    unsigned char *pixels = malloc(n), *j1, *j2, *p1, *p2;
                    unsigned long l1 = 0, l2 = 0;

                    /* Noise on half the pictures, smooth ramps on the others. */
                    for (i = 0; i < n; i++)
                        pixels[i] =
                            (unsigned char)(q == 1 ? next()
                                                   : (i * 7 / size + (i % size) * 40 + next() % 8));
                    simd(0);
                    j1 = encode(pixels, width, height, spaces[s], size, sampling[m][0],
                                sampling[m][1], qualities[q], &l1);
                    simd(1);
                    j2 = encode(pixels, width, height, spaces[s], size, sampling[m][0],
                                sampling[m][1], qualities[q], &l2);
                    // Lengths go first, so memcmp never reads past the shorter buffer.
                    if (l1 != l2 || memcmp(j1, j2, l1)) {
                        printf("encoding differs: layout %d, %dx%d, sampling %d, quality %d\n",
                               (int)spaces[s], width, height, (int)m, qualities[q]);
                        return -1;
                    }
                    simd(0);
                    p1 = decode(j1, l1, spaces[s], &b1);
                    simd(1);
                    // Both decodes read j1, so a difference here comes from decoding alone.
                    p2 = decode(j1, l1, spaces[s], &b2);
                    if (b1 != b2 || memcmp(p1, p2, b1)) {
                        printf("decoding differs: layout %d, %dx%d, sampling %d, quality %d\n",
                               (int)spaces[s], width, height, (int)m, qualities[q]);
                        return -1;
                    }
                    free(pixels);
                    free(j1);
                    free(j2);
                    free(p1);
                    free(p2);
                    cases++;
                }
    return cases;
}

/* The DCTs on random blocks: small values, sparse ones, and any 16-bit
 * value with large quantizers (whose sums overflow as the C code's do). */
static int check_blocks(long blocks) {
    struct jpeg_decompress_struct d;
    struct jpeg_error_mgr error;
    // Only dct_table is filled in, the one field jsimd_idct_islow reads.
    jpeg_component_info component;
    ISLOW_MULT_TYPE quant[DCTSIZE2];
    // Three spare columns in front let the blocks be written at output column 3, which tests the
    // column offset too. They stay unset, so the comparison skips them.
    JSAMPLE c_out[DCTSIZE][DCTSIZE + 3], v_out[DCTSIZE][DCTSIZE + 3];
    JSAMPROW c_rows[DCTSIZE], v_rows[DCTSIZE];
    unsigned char grey[DCTSIZE2 * 3], *tiny;
    unsigned long length = 0;
    long t;
    int i;

    /* A decompressor started on a one-block picture, for its range-limit
     * table. */
    memset(grey, 128, sizeof(grey));
    tiny = encode(grey, DCTSIZE, DCTSIZE, JCS_RGB, 3, 1, 1, 95, &length);
    d.err = jpeg_std_error(&error);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, tiny, length);
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    component.dct_table = quant;
    for (i = 0; i < DCTSIZE; i++) {
        c_rows[i] = c_out[i];
        v_rows[i] = v_out[i];
    }
    for (t = 0; t < blocks; t++) {
        int mode = t % 3;
        JCOEF c_coef[DCTSIZE2], v_coef[DCTSIZE2];
        DCTELEM c_data[DCTSIZE2], v_data[DCTSIZE2];

        for (i = 0; i < DCTSIZE2; i++) {
            int value = mode == 0   ? (int)(next() % 64) - 32
                        : mode == 1 ? (next() % 4 ? 0 : (int)(next() % 2048) - 1024)
                                    : (int)(next() % 65536) - 32768;

            // Never zero, and at most 32767, so it stays positive in a signed 16-bit multiplier.
            quant[i] = (ISLOW_MULT_TYPE)(mode == 2 ? next() % 32767 + 1 : next() % 255 + 1);
            c_coef[i] = v_coef[i] = (JCOEF)value;
            // -128..127, the range jsimd_convsamp gives for 8-bit samples.
            c_data[i] = v_data[i] = (DCTELEM)((int)(next() % 256) - 128);
        }
        // Both versions are called directly, so JSIMD_FORCENONE has no say here.
        jpeg_idct_islow(&d, &component, c_coef, c_rows, 3);
        jsimd_idct_islow(&d, &component, v_coef, v_rows, 3);
        for (i = 0; i < DCTSIZE; i++)
            if (memcmp(c_out[i] + 3, v_out[i] + 3, DCTSIZE)) {
                printf("inverse DCT differs on block %ld\n", t);
                return -1;
            }
        // The forward DCTs overwrite their input, hence a copy for each.
        jpeg_fdct_islow(c_data);
        jsimd_fdct_islow(v_data);
        if (memcmp(c_data, v_data, sizeof(c_data))) {
            printf("forward DCT differs on block %ld\n", t);
            return -1;
        }
    }
    // No scanline was read, and jpeg_finish_decompress would treat that as an error.
    jpeg_abort_decompress(&d);
    jpeg_destroy_decompress(&d);
    free(tiny);
    return 0;
}

int main(void) {
    int cases;

    // Clears a JSIMD_FORCENONE inherited from the caller's environment.
    simd(1);
    // Without this test, a build lacking the vector paths would compare the C code with itself and
    // pass.
    if (!jsimd_can_idct_islow() || !jsimd_can_fdct_islow() || !jsimd_can_rgb_ycc() ||
        !jsimd_can_ycc_rgb() || !jsimd_can_quantize() || !jsimd_can_convsamp()) {
        printf("the vector paths are not in\n");
        return 1;
    }
    cases = check_pictures();
    if (cases < 0 || check_blocks(1000000) < 0)
        return 1;
    printf("vector paths as the C ones: %d pictures, 1000000 blocks\n", cases);
    return 0;
}
