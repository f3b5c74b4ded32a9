#pragma once
// What the single-plane blur kernels share: private copies of planes, the row hand-off to a sink,
// the bounds checks and the allocation failure switch of the tests.
#include "engine/image_memory.h"
#include "engine/kernel_rows.h"
#include "engine/spin_blur.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMETTO_KERNELS_AVX2 1
#endif

namespace kernels {

using Bytes = std::unique_ptr<uint8_t[]>;

// A private copy of the plane; std::bad_alloc when it cannot be allocated. The bytes after it let
// the fast paths read whole words and vectors at the last pixels.
constexpr size_t kCopyPadding = kSpinSourcePadding;

extern std::atomic<bool> g_failAllocationsForTesting;

// The plane and kCopyPadding zero bytes into `to`.
void CopyPlaneInto(const uint8_t* plane, int32_t width, int32_t height, uint8_t* to);
Bytes CopyPlane(const uint8_t* plane, int32_t width, int32_t height);

// A private copy of the plane as CopyPlane makes it, held in image memory where it fits one
// matrix row: freed, that block is kept for the next plane of the same size, so the planes of a
// pass fault its pages in once.
class KeptPlaneCopy {
public:
    KeptPlaneCopy() = default;
    KeptPlaneCopy(const uint8_t* plane, int32_t width, int32_t height) {
        const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
        if (g_failAllocationsForTesting.load() || size + kCopyPadding > static_cast<size_t>(INT32_MAX)) {
            bytes_ = CopyPlane(plane, width, height);
            return;
        }
        kept_ = NewImageMat(1, static_cast<int>(size + kCopyPadding), CV_8UC1);
        CopyPlaneInto(plane, width, height, kept_.data);
    }
    KeptPlaneCopy(KeptPlaneCopy&&) = default;
    KeptPlaneCopy& operator=(KeptPlaneCopy&&) = default;
    const uint8_t* get() const { return bytes_ ? bytes_.get() : kept_.data; }

private:
    cv::Mat kept_;
    Bytes bytes_;
};

// Planes whose byte offsets fit the 32-bit lanes of the vector paths.
inline bool FitsVectorLanes(int32_t width, int32_t height) {
    return static_cast<int64_t>(width) * height < (int64_t(1) << 31) - 2 * int64_t(width) - 64;
}

inline bool PlaneIsUsable(const uint8_t* plane, int32_t width, int32_t height) {
    return plane != nullptr && width > 0 && height > 0;
}

// Converts a non-negative or negative float to int without overflow (NaN gives the low bound).
inline int32_t TruncClamped(float v, float low, float high) {
    // std::fmin(std::fmax(v, low), high) without the library calls.
    return static_cast<int32_t>(!(v >= low) ? low : (v > high ? high : v));
}

constexpr float kMaxSamples = 16777216.0f;

// For every row y (split over threads): rows(y, buffer, made) makes row y of each of `count`
// planes (1 to 3), in a buffer of the calling thread of 3 * `width` bytes, and sets made[p] to
// where plane p's row is; sink takes the rows. shouldStop (may be null) is asked between rows;
// false when it stopped.
template <typename MakeRows>
bool RowsOfPlanesToSink(int32_t width, int32_t height, bool (*shouldStop)(), const PlaneRowSink& sink,
                        const MakeRows& rows) {
    // Its rows' buffers fail with the kernels' copies.
    if (g_failAllocationsForTesting.load()) throw std::bad_alloc();
    std::atomic<bool> stopped{false};
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& range) {
        thread_local std::vector<uint8_t> store;
        store.resize(3 * static_cast<size_t>(width));
        for (int32_t y = range.start; y < range.end; ++y) {
            if (stopped.load(std::memory_order_relaxed)) return;
            if (shouldStop && shouldStop()) {
                stopped = true;
                return;
            }
            const uint8_t* made[3] = {};
            rows(y, store.data(), made);
            sink(y, made);
        }
    });
    return !stopped.load();
}

// RowsOfPlanesToSink with each plane's row made on its own: row(p, y, buffer) makes row y of
// plane p in `width` bytes of buffer and returns where that row's bytes are.
template <typename MakeRow>
bool RowsToSink(int32_t count, int32_t width, int32_t height, bool (*shouldStop)(), const PlaneRowSink& sink,
                const MakeRow& row) {
    return RowsOfPlanesToSink(width, height, shouldStop, sink, [&](int32_t y, uint8_t* buffer, const uint8_t** made) {
        for (int32_t p = 0; p < count; ++p) made[p] = row(p, y, buffer + static_cast<size_t>(p) * width);
    });
}

// Where `count` planes can be blurred into rows: 1 to 3 of them, each with a source.
inline bool PlanesAreUsable(const uint8_t* const* planes, int32_t count, int32_t width, int32_t height) {
    if (count < 1 || count > 3) return false;
    for (int32_t p = 0; p < count; ++p)
        if (!PlaneIsUsable(planes[p], width, height)) return false;
    return true;
}

}  // namespace kernels
