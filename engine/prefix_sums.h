#pragma once
// The prefix sums of a plane's rows and columns from which the noise blur takes the sums of its
// lines' runs.
#include "engine/image_memory.h"

#include <cstddef>
#include <cstdint>

namespace kernels {

// Sums of each row and of each column of a plane over a window of columns begin .. end - 1,
// modulo 2^16: the sum of up to 257 consecutive bytes of a row or a column is the difference of
// two entries. Row sums are kept column by column (rows[(x - begin) * H + y] is the sum of the
// bytes begin .. x - 1 of row y, span + 1 columns of H), column sums row by row
// (columns[y * span + x - begin] is the sum of the first y bytes of column x, H + 1 rows of span):
// in both, the entries of neighbouring lines at one position are adjacent, so one four-byte read
// gives both. Windows of equal begin and span address their entries alike.
struct PrefixSums {
    const uint16_t* rows;
    const uint16_t* columns;
    int32_t begin;
    int32_t span;
};

constexpr int32_t kLongestPrefixRun = 257;  // 257 * 255 < 2^16

inline size_t PrefixSumEntries(int32_t span, int32_t height) {
    // One more, which four-byte reads of the last entry touch.
    return static_cast<size_t>(height) * static_cast<size_t>(span + 1) +
           static_cast<size_t>(height + 1) * static_cast<size_t>(span) + 1;
}

// The prefix sums of the columns begin .. end - 1 of a plane, written to `storage`
// (PrefixSumEntries(end - begin, height) entries).
PrefixSums BuildPrefixSums(const uint8_t* plane, int32_t width, int32_t height, int32_t begin, int32_t end,
                           uint16_t* storage);
// The prefix sums of a whole plane in the shared scratch block; std::bad_alloc when it cannot be
// had (the renderer logs it and gives no image).
PrefixSums BuildPrefixSums(const uint8_t* plane, int32_t width, int32_t height, SharedScratch& buffer);

}  // namespace kernels
