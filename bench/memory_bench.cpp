// The machine's own bound for passes that only move memory: one copy of a 3584x2688 RGBA image
// (both images touched before), on all cores and on one thread, split into rows as the engine's
// passes are. Its speed-up is the most a pass of that kind can have here; the table shows it
// beside the presets' for reference.
#include "engine/image_memory.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cstring>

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

const bool kRegistered = [] {
    for (const bool oneThread : {false, true})
        benchmark::RegisterBenchmark(oneThread ? "MemoryCopy/3584/OneThread" : "MemoryCopy/3584/Lumetto", CopyImage,
                                     oneThread)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(300);
    return true;
}();

}  // namespace
