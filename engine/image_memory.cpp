#include "engine/image_memory.h"

#include <opencv2/core/utility.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this a block comes from the heap: the mapping would cost more than it saves.
constexpr size_t kMappedBlock = size_t{1} << 20;
// Heap blocks are aligned as OpenCV's own allocator aligns them: its vector kernels assume it.
constexpr size_t kBlockAlignment = 64;

// Blocks are mapped with one huge page of room, then cut to whole huge pages from an aligned
// start: the room before and after is unmapped again, so that a block is its own mapping and no
// page of it is touched (and faulted in by the allocating thread alone) before a pass writes it.
size_t MappedLength(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
// The "no step given" mark of the allocator interface.
constexpr size_t kAutoStep = 0x7fffffff;

void* MapBlock(size_t bytes) {
    const size_t length = MappedLength(bytes) + kHugePage;
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(base);
    const uintptr_t aligned = (first + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = aligned + MappedLength(bytes);
    if (aligned > first) munmap(base, aligned - first);
    if (first + length > end) munmap(reinterpret_cast<void*>(end), first + length - end);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), MappedLength(bytes), MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

void UnmapBlock(void* data, size_t bytes) { munmap(data, MappedLength(bytes)); }

// Mapped blocks freed lately, kept for the next request of the same size: a render of the same
// photo then finds its image-sized buffers already mapped and faulted in.
class BlockCache {
public:
    void* take(size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
            if (it->bytes != bytes) continue;
            void* data = it->data;
            kept_ -= bytes;
            blocks_.erase(it);
            return data;
        }
        return nullptr;
    }
    // False when the block does not fit; the caller unmaps it.
    bool keep(void* data, size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes > kLimit) return false;
        while (kept_ + bytes > kLimit) {  // the oldest go first
            UnmapBlock(blocks_.front().data, blocks_.front().bytes);
            kept_ -= blocks_.front().bytes;
            blocks_.erase(blocks_.begin());
        }
        blocks_.push_back({data, bytes});
        kept_ += bytes;
        return true;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Block& b : blocks_) UnmapBlock(b.data, b.bytes);
        blocks_.clear();
        kept_ = 0;
    }

private:
    struct Block {
        void* data;
        size_t bytes;
    };
    // About three full-size RGBA images of a 12-megapixel photo.
    static constexpr size_t kLimit = size_t{160} << 20;
    std::mutex mutex_;
    std::vector<Block> blocks_;
    size_t kept_ = 0;
};

BlockCache& Cache() {
    static BlockCache* cache = new BlockCache;  // never destroyed: matrices may be freed at exit
    return *cache;
}

std::atomic<size_t> g_freshBytes{0};

void* AllocateBlock(size_t bytes) {
    if (bytes < kMappedBlock)
        return std::aligned_alloc(kBlockAlignment, (std::max<size_t>(bytes, 1) + kBlockAlignment - 1) & ~(kBlockAlignment - 1));
    if (void* data = Cache().take(bytes)) return data;
    void* data = MapBlock(bytes);
    if (data) g_freshBytes += bytes;
    return data;
}

// Gives a block back to the system at once, not keeping it for reuse.
void DropBlock(void* data, size_t bytes) {
    if (!data) return;
    if (bytes < kMappedBlock)
        std::free(data);
    else
        UnmapBlock(data, bytes);
}

void FreeBlock(void* data, size_t bytes) {
    if (!data) return;
    if (bytes < kMappedBlock) {
        std::free(data);
    } else if (!Cache().keep(data, bytes)) {
        UnmapBlock(data, bytes);
    }
}

// OpenCV's standard allocator with the block allocation above.
class ImageAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data0 && step[i] != kAutoStep) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<size_t>(sizes[i]);
        }
        uchar* data = static_cast<uchar*>(data0);
        if (!data) {
            data = static_cast<uchar*>(AllocateBlock(total));
            if (!data) CV_Error_(cv::Error::StsNoMem, ("Failed to allocate %zu bytes of image memory", total));
        }
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = data;
        u->size = total;
        if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        CV_Assert(u->urefcount == 0);
        CV_Assert(u->refcount == 0);
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            FreeBlock(u->origdata, u->size);
            u->origdata = nullptr;
        }
        delete u;
    }
};

}  // namespace

cv::MatAllocator* ImageMatAllocator() {
    static ImageAllocator allocator;
    return &allocator;
}

namespace {

// Every matrix of the program takes its memory from the allocator above, so that the image-sized
// temporaries of OpenCV and of the passes come in huge pages too; small ones still come from the
// heap.
[[maybe_unused]] const bool kImageAllocatorInstalled = [] {
    cv::Mat::setDefaultAllocator(ImageMatAllocator());
    return true;
}();

}  // namespace

cv::Mat NewImageMat(int rows, int cols, int type) {
    cv::Mat mat;
    mat.allocator = ImageMatAllocator();
    mat.create(rows, cols, type);
    return mat;
}

void ForRowRanges(int rows, const std::function<void(int first, int end)>& body) {
    if (rows <= 0) return;
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) { body(range.start, range.end); });
}

void CopyImageRows(const cv::Mat& src, cv::Mat& dst) {
    CV_Assert(src.dims == 2 && dst.size() == src.size() && dst.type() == src.type());
    const size_t rowBytes = static_cast<size_t>(src.cols) * src.elemSize();
    ForRowRanges(src.rows, [&](int first, int end) {
        for (int y = first; y < end; ++y) std::memcpy(dst.ptr(y), src.ptr(y), rowBytes);
    });
}

cv::Mat CopyImageMat(const cv::Mat& src) {
    if (src.empty() || src.dims != 2) return src.clone();
    cv::Mat copy = NewImageMat(src.rows, src.cols, src.type());
    CopyImageRows(src, copy);
    return copy;
}

ScratchBuffer::~ScratchBuffer() { release(); }

uint8_t* ScratchBuffer::get(size_t bytes) {
    if (data_ && bytes_ == bytes) return data_;
    release();
    data_ = static_cast<uint8_t*>(AllocateBlock(bytes));
    if (data_) bytes_ = bytes;
    return data_;
}

void ReleaseImageMemory() { Cache().clear(); }

size_t FreshImageMemoryBytes() { return g_freshBytes.load(); }

void ScratchBuffer::release() {
    FreeBlock(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
}

namespace {

// The block behind SharedScratch: kept while it is not too large for the request (so a render
// at another size maps its own), and leased to one holder at a time. A block it no longer uses is
// unmapped at once: of a size no other request has, it would only sit among the kept blocks.
struct SharedBlock {
    std::mutex mutex;
    uint8_t* data = nullptr;
    size_t bytes = 0;
    bool leased = false;
};

std::atomic<bool> g_failSharedScratch{false};

SharedBlock& Shared() {
    static SharedBlock* block = new SharedBlock;  // never destroyed, as the cache
    return *block;
}

}  // namespace

uint8_t* SharedScratch::get(size_t bytes) {
    if (g_failSharedScratch.load()) return nullptr;
    SharedBlock& shared = Shared();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!shared.leased || leased_) {
            shared.leased = leased_ = true;
            if (shared.data && (shared.bytes < bytes || shared.bytes / 2 > bytes)) {
                DropBlock(shared.data, shared.bytes);
                shared.data = nullptr;
                shared.bytes = 0;
            }
            if (!shared.data) {
                shared.data = static_cast<uint8_t*>(AllocateBlock(bytes));
                if (shared.data) shared.bytes = bytes;
            }
            return shared.data;
        }
    }
    return own_.get(bytes);
}

SharedScratch::~SharedScratch() {
    if (!leased_) return;
    SharedBlock& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.leased = false;
}

void ReleaseSharedScratch() {
    SharedBlock& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.leased) return;
    DropBlock(shared.data, shared.bytes);
    shared.data = nullptr;
    shared.bytes = 0;
}

void SetSharedScratchFailureForTesting(bool fail) { g_failSharedScratch = fail; }
