#pragma once
// What the single-plane kernels have in common: the row sink of the forms that give rows, the row
// loop over OpenCV's threads and the allocation failure switch of the tests.
#include <cstdint>
#include <functional>

// Takes row y of each plane a kernel has finished (rows[p], width bytes, valid during the call);
// called once for every row, on any thread.
using PlaneRowSink = std::function<void(int32_t y, const uint8_t* const* rows)>;
// Tests: while set, the kernels' private copies (and the row buffers of the forms that read the
// planes in place) fail as when memory runs out (std::bad_alloc).
void SetKernelAllocationFailureForTesting(bool fail);
// Runs body(y) for every row y in [0, rows), the rows split over OpenCV's worker threads.
void ParallelRows(int32_t rows, const std::function<void(int32_t)>& body);
