// The machine's own bounds, on all cores and on one thread, split into rows as the engine's passes
// are; the table shows their speed-ups beside the presets' for reference.
// - MemoryCopy: one copy of a 3584x2688 RGBA image (both images touched before), the most a pass
//   that only moves memory can gain here.
// - MemoryFirstTouch: the first write to each page of a fresh mapping of four such images (in
//   huge pages, as the engine's image memory is), the work the system does for the memory a cold
//   render maps; in a virtual machine it also depends on whether the host still backs the pages.
#include "engine/image_memory.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void CopyImage(benchmark::State& state, bool oneThread) {
    const cv::Mat from(2688, 3584, CV_8UC4, cv::Scalar(10, 20, 30, 255));
    cv::Mat to(from.size(), from.type(), cv::Scalar::all(0));
    const int threads = cv::getNumThreads();
    if (oneThread) cv::setNumThreads(1);
    for (auto _ : state) {
        ForRowRanges(from.rows, [&](int first, int end) {
            for (int y = first; y < end; ++y) std::memcpy(to.ptr(y), from.ptr(y), from.cols * from.elemSize());
        });
        benchmark::DoNotOptimize(to.data);
        benchmark::ClobberMemory();
    }
    cv::setNumThreads(threads);
    state.counters["GB/s"] = benchmark::Counter(2.0 * static_cast<double>(from.total() * from.elemSize()) / 1e9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void FirstTouch(benchmark::State& state, bool oneThread) {
    constexpr size_t kHuge = size_t{2} << 20;
    constexpr int kRows = 4 * 2688;
    constexpr size_t kRowBytes = 3584 * 4;
    constexpr size_t kBytes = kRows * kRowBytes;
    const int threads = cv::getNumThreads();
    if (oneThread) cv::setNumThreads(1);
    for (auto _ : state) {
        state.PauseTiming();
        void* mapped = mmap(nullptr, kBytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            state.SkipWithError("no memory");
            break;
        }
        auto* pages = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mapped) + kHuge - 1) & ~(kHuge - 1));
        madvise(pages, kBytes, MADV_HUGEPAGE);
        state.ResumeTiming();
        ForRowRanges(kRows, [&](int first, int end) {
            for (size_t at = static_cast<size_t>(first) * kRowBytes; at < static_cast<size_t>(end) * kRowBytes; at += 4096)
                pages[at] = 1;
        });
        benchmark::ClobberMemory();
        state.PauseTiming();
        munmap(mapped, kBytes + kHuge);
        state.ResumeTiming();
    }
    cv::setNumThreads(threads);
}

const bool kRegistered = [] {
    for (const bool oneThread : {false, true}) {
        const std::string side = oneThread ? "/OneThread" : "/Lumetto";
        benchmark::RegisterBenchmark(("MemoryCopy/3584" + side).c_str(), CopyImage, oneThread)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(300);
        benchmark::RegisterBenchmark(("MemoryFirstTouch/3584" + side).c_str(), FirstTouch, oneThread)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(10);
    }
    return true;
}();

}  // namespace
