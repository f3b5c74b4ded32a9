// Building the prefix sums of a plane: the plain form and the AVX2 transpose of row blocks.
#include "engine/prefix_sums.h"

#include "engine/instruction_sets.h"
#include "engine/kernel_support.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <new>

namespace kernels {

namespace {

#ifdef LUMETTO_KERNELS_AVX2
// The 16 x 16 bytes in[0..15] transposed: out[c] holds byte c of every row.
__attribute__((target("avx2"))) inline void TransposeBytes16(const __m128i* in, __m128i* out) {
    // Four rounds of unpacks, each interleaving pairs at twice the width of the last (8, 16, 32,
    // 64 bits). a and b alternate as source and target, so no round overwrites what it still
    // reads.
    __m128i a[16], b[16];
    for (int k = 0; k < 8; ++k) {
        // a[k] pairs rows 2k and 2k + 1 over columns 0..7, e.g. a[0] = row0[0], row1[0], row0[1],
        // row1[1], ..., row1[7]. a[k + 8] does the same for columns 8..15.
        a[k] = _mm_unpacklo_epi8(in[2 * k], in[2 * k + 1]);
        a[k + 8] = _mm_unpackhi_epi8(in[2 * k], in[2 * k + 1]);
    }
    for (int h = 0; h < 2; ++h)
        for (int k = 0; k < 4; ++k) {
            // b[4q + k] now holds columns 4q..4q + 3 of rows 4k..4k + 3, each column's four bytes
            // as one 32-bit group.
            b[8 * h + k] = _mm_unpacklo_epi16(a[8 * h + 2 * k], a[8 * h + 2 * k + 1]);
            b[8 * h + k + 4] = _mm_unpackhi_epi16(a[8 * h + 2 * k], a[8 * h + 2 * k + 1]);
        }
    for (int q = 0; q < 4; ++q)
        for (int k = 0; k < 2; ++k) {
            // a[4q + m] holds two columns of eight rows. m = 0 and 1 hold columns 4q and 4q + 1 of
            // rows 0..7 and 8..15, and m = 2 and 3 hold columns 4q + 2 and 4q + 3 likewise.
            a[4 * q + k] = _mm_unpacklo_epi32(b[4 * q + 2 * k], b[4 * q + 2 * k + 1]);
            a[4 * q + k + 2] = _mm_unpackhi_epi32(b[4 * q + 2 * k], b[4 * q + 2 * k + 1]);
        }
    for (int e = 0; e < 8; ++e) {
        // Joins the halves holding rows 0..7 and 8..15 of one column, e.g. e = 0 takes column 0
        // from the low halves of a[0] and a[1], and column 1 from their high halves.
        out[2 * e] = _mm_unpacklo_epi64(a[2 * e], a[2 * e + 1]);
        out[2 * e + 1] = _mm_unpackhi_epi64(a[2 * e], a[2 * e + 1]);
    }
}

// The row sums of 32 rows from `first` (rows W bytes apart) over columns 0 .. count - 1
// (count % 16 == 0), continuing sums[]: out + (x + 1) * H gets the 32 sums after column x.
__attribute__((target("avx2"))) void RowSums32Avx2(const uint8_t* first, size_t W, size_t count, size_t H,
                                                  uint16_t* out, uint16_t* sums) {
    // low carries the running sums of rows 0..15 and high those of rows 16..31, one 16-bit lane
    // each, starting from the caller's sums.
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + 16));
    for (size_t x = 0; x < count; x += 16) {
        __m128i rows[16], columns[2][16];
        for (int half = 0; half < 2; ++half) {
            // Each load reads 16 bytes from column x on, which stays within the counted columns
            // since x + 16 <= count.
            for (size_t r = 0; r < 16; ++r)
                rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + (16 * half + r) * W + x));
            TransposeBytes16(rows, columns[half]);
        }
        for (size_t c = 0; c < 16; ++c) {
            // Bytes are widened to 16 bits before the add, and the add wraps modulo 2^16 like the
            // scalar loop's cast.
            low = _mm256_add_epi16(low, _mm256_cvtepu8_epi16(columns[0][c]));
            high = _mm256_add_epi16(high, _mm256_cvtepu8_epi16(columns[1][c]));
            // Row sums are kept column by column, so the 32 sums after column x + c are contiguous
            // at (x + c + 1) * H.
            uint16_t* at = out + (x + c + 1) * H;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 16), high);
        }
    }
    // Writing the sums back lets the scalar loop continue from column count.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 16), high);
}
#endif

}  // namespace

PrefixSums BuildPrefixSums(const uint8_t* plane, int32_t width, int32_t height, int32_t begin, int32_t end,
                           uint16_t* storage) {
    const size_t span = static_cast<size_t>(end - begin);
    uint16_t* rows = storage;
    // Row sums take H * (span + 1) entries and the column sums follow, e.g. span 100 and height 70
    // give 7070 row entries, then 71 * 100 column entries.
    uint16_t* columns = rows + static_cast<size_t>(height) * (span + 1);
    const size_t W = static_cast<size_t>(width);
    const size_t H = static_cast<size_t>(height);
    // first addresses column begin of row 0, with rows width bytes apart at one byte per pixel.
    const uint8_t* first = plane + begin;
    // Rows in blocks of 32, so that each column of the block is written as one piece.
    constexpr int kRowBlock = 32;
    // Each block writes only its own rows' entries in every column, so the ranges ForRowRanges
    // hands out never touch the same entries.
    ForRowRanges((height + kRowBlock - 1) / kRowBlock, [&](int firstBlock, int endBlock) {
        for (int block = firstBlock; block < endBlock; ++block) {
            const size_t y0 = static_cast<size_t>(block) * kRowBlock;
            // The last block may be short: height 70 gives blocks at 0, 32 and 64, the last with n
            // = 6.
            const size_t n = std::min(H - y0, static_cast<size_t>(kRowBlock));
            uint16_t sums[kRowBlock] = {};
            // Column 0 of the row sums, the empty prefix, is zero for this block's rows.
            std::fill_n(rows + y0, n, uint16_t(0));
            size_t x = 0;
#ifdef LUMETTO_KERNELS_AVX2
            // Sixteen columns of 32 rows at a time, transposed in registers.
            if (n == kRowBlock && CanUseAvx2()) {
                // AVX2 covers the largest multiple of 16 columns, e.g. span 100 gives x = 96, and
                // the scalar loop finishes columns 96..99 from the sums it leaves.
                x = span - span % 16;
                RowSums32Avx2(first + y0 * W, W, x, H, rows + y0, sums);
            }
#endif
            for (; x < span; ++x) {
                uint16_t* out = rows + (x + 1) * H + y0;
                // The cast wraps each sum modulo 2^16, as the AVX2 lanes do.
                for (size_t r = 0; r < n; ++r) out[r] = sums[r] = static_cast<uint16_t>(sums[r] + first[(y0 + r) * W + x]);
            }
        }
    });
    // Columns in blocks of 256, each block down the whole plane.
    constexpr int kBlock = 256;
    // Each block of up to 256 columns walks every row, adding that row's bytes to the entries one
    // row above.
    ForRowRanges(static_cast<int>((span + kBlock - 1) / kBlock), [&](int firstBlock, int endBlock) {
        for (int block = firstBlock; block < endBlock; ++block) {
            const size_t x0 = static_cast<size_t>(block) * kBlock;
            const size_t n = std::min(span - x0, static_cast<size_t>(kBlock));
            // Row 0 of the column sums is zero for this block's columns.
            std::fill_n(columns + x0, n, uint16_t(0));
            for (size_t y = 0; y < H; ++y) {
                const uint8_t* in = first + y * W + x0;
                const uint16_t* above = columns + y * span + x0;
                uint16_t* out = columns + (y + 1) * span + x0;
                for (size_t x = 0; x < n; ++x) out[x] = static_cast<uint16_t>(above[x] + in[x]);
            }
        }
    });
    return {rows, columns, begin, static_cast<int32_t>(span)};
}

PrefixSums BuildPrefixSums(const uint8_t* plane, int32_t width, int32_t height, SharedScratch& buffer) {
    uint8_t* bytes = nullptr;
    // With the test flag set, bytes stays null and bad_alloc is thrown without asking the scratch
    // block.
    if (!g_failAllocationsForTesting.load()) bytes = buffer.get(PrefixSumEntries(width, height) * sizeof(uint16_t));
    if (!bytes) throw std::bad_alloc();
    // The whole plane has begin 0 and end width, so the span equals the width that
    // PrefixSumEntries was given.
    return BuildPrefixSums(plane, width, height, 0, width, reinterpret_cast<uint16_t*>(bytes));
}

}  // namespace kernels
