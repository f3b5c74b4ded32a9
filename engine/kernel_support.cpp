// The kernels' shared plane copies and row loop.
#include "engine/kernel_support.h"

#include <opencv2/core/utility.hpp>

#include <cstring>

namespace kernels {

std::atomic<bool> g_failAllocationsForTesting{false};

void CopyPlaneInto(const uint8_t* plane, int32_t width, int32_t height, uint8_t* to) {
    // Copied in row bands on several threads, which also share the faulting-in of fresh pages.
    const size_t rowBytes = static_cast<size_t>(width);
    ForRowRanges(height, [&](int first, int end) {
        std::memcpy(to + first * rowBytes, plane + first * rowBytes, (end - first) * rowBytes);
    });
    std::memset(to + rowBytes * static_cast<size_t>(height), 0, kCopyPadding);
}

Bytes CopyPlane(const uint8_t* plane, int32_t width, int32_t height) {
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
    Bytes copy(g_failAllocationsForTesting.load() ? nullptr : new (std::nothrow) uint8_t[size + kCopyPadding]);
    // An unblurred plane must not pass for a finished render: the renderer catches this, logs
    // it and gives no image.
    if (!copy) throw std::bad_alloc();
    CopyPlaneInto(plane, width, height, copy.get());
    return copy;
}

}  // namespace kernels

void SetKernelAllocationFailureForTesting(bool fail) { kernels::g_failAllocationsForTesting = fail; }

void ParallelRows(int32_t rows, const std::function<void(int32_t)>& body) {
    if (rows <= 0) return;
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
        for (int32_t y = range.start; y < range.end; ++y) body(y);
    });
}
