#pragma once
// Working memory for image-sized buffers. A large block is mapped on its own, aligned to 2 MB and
// offered huge pages, so that touching a fresh full-size image costs a few dozen page faults
// instead of thousands. Small blocks come from the ordinary heap.
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

// Image-sized blocks freed lately are kept for reuse by a request of the same size, up to a bound;
// this gives their memory back to the system.
void ReleaseImageMemory();

// Bytes of image memory mapped afresh so far (blocks served again from the kept ones not
// counted): a repeated render of one size that finds its buffers again leaves it unchanged.
size_t FreshImageMemoryBytes();

// The cv::Mat allocator of image-sized matrices (the default allocator of every matrix).
cv::MatAllocator* ImageMatAllocator();
// A matrix whose pixels (not cleared) come from ImageMatAllocator.
cv::Mat NewImageMat(int rows, int cols, int type);
// A deep copy of src into a matrix from NewImageMat, the rows copied on several threads.
cv::Mat CopyImageMat(const cv::Mat& src);
// Copies the rows of src into dst, a 2-dimensional matrix of the same size and type.
void CopyImageRows(const cv::Mat& src, cv::Mat& dst);

// Runs body(first, end) over [0, rows) in blocks on OpenCV's worker threads (one thread when
// OpenCV is set to one). For row loops whose rows are independent, so the split does not show.
void ForRowRanges(int rows, const std::function<void(int first, int end)>& body);

// An image-sized scratch buffer that keeps its memory from one use to the next while the size
// stays the same, so renders of one photo do not map and fault it in again each time.
class ScratchBuffer {
public:
    ScratchBuffer() = default;
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    ~ScratchBuffer();
    // The buffer of `bytes` bytes (contents left from the last use of that size), or null when it
    // cannot be had.
    uint8_t* get(size_t bytes);
    void release();

private:
    uint8_t* data_ = nullptr;
    size_t bytes_ = 0;
};

// A lease of the one scratch block that passes which never run at the same time take in turn
// (the noise blur's prefix sums, the distortion's output planes, the bokeh's pass buffer, the
// detail filter's coarser levels), kept from one render to the next, so a render holds one such
// block instead of one for each. A lease asked for while another holds the block gets a buffer of
// its own.
class SharedScratch {
public:
    SharedScratch() = default;
    SharedScratch(const SharedScratch&) = delete;
    SharedScratch& operator=(const SharedScratch&) = delete;
    ~SharedScratch();
    // At least `bytes` bytes (contents left from an earlier use), or null when they cannot be had.
    uint8_t* get(size_t bytes);

private:
    bool leased_ = false;
    ScratchBuffer own_;
};

// Gives the shared scratch block back (the next lease maps it again); a held lease keeps it.
void ReleaseSharedScratch();
// Tests: while set, every lease of the shared scratch gets null, as when memory runs out.
void SetSharedScratchFailureForTesting(bool fail);
