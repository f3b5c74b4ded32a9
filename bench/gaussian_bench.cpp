// The engine's separable Gaussian blur of one plane against OpenCV's GaussianBlur with the
// same kernel size and sigma (half the size / 3) and the same mirrored borders.
#include "engine/image_bridge.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

namespace {

cv::Mat NoisePlane(int w, int h) {
    cv::Mat plane(h, w, CV_8UC1);
    cv::RNG rng(12345);
    rng.fill(plane, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(plane, plane, cv::Size(5, 5), 0);  // photo-like, not pure noise
    return plane;
}

// threads: 0 all cores, 1 one thread; plain: the plain form instead of the fast one.
void Lumetto(benchmark::State& state, int threads, bool plain) {
    const int w = int(state.range(0)), h = int(state.range(1)), k = int(state.range(2));
    const cv::Mat src = NoisePlane(w, h);
    cv::Mat dst(h, w, CV_8UC1);
    cv::setNumThreads(threads == 1 ? 1 : -1);
    _UseFastKernels = !plain;
    for (auto _ : state) {
        SeparableGaussianBlur(src.data, dst.data, uint32_t(w), uint32_t(h), uint32_t(k));
        benchmark::DoNotOptimize(dst.data);
    }
    _UseFastKernels = true;
    cv::setNumThreads(-1);
    state.counters["Mpix/s"] = benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void OpenCV(benchmark::State& state, int threads) {
    const int w = int(state.range(0)), h = int(state.range(1)), k = int(state.range(2));
    const cv::Mat src = NoisePlane(w, h);
    cv::Mat dst(h, w, CV_8UC1);
    const double sigma = double(k / 2) / 3.0;
    cv::setNumThreads(threads == 1 ? 1 : -1);
    for (auto _ : state) {
        cv::GaussianBlur(src, dst, cv::Size(k, k), sigma, sigma, cv::BORDER_REFLECT_101);
        benchmark::DoNotOptimize(dst.data);
    }
    cv::setNumThreads(-1);
    state.counters["Mpix/s"] = benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (auto [w, h] : {std::pair{1024, 768}, std::pair{3584, 2688}})
        for (int k : {31, 91}) b->Args({w, h, k});
    b->ArgNames({"w", "h", "k"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

// Pairs for the ratio table: ours against OpenCV on all cores and on one thread each, and the
// fast form against the plain one.
BENCHMARK_CAPTURE(Lumetto, all, 0, false)->Name("SeparableGaussianBlur/Lumetto")->Apply(Sizes);
BENCHMARK_CAPTURE(OpenCV, all, 0)->Name("SeparableGaussianBlur/OpenCV")->Apply(Sizes);
BENCHMARK_CAPTURE(Lumetto, one, 1, false)->Name("SeparableGaussianBlur1Thread/Lumetto")->Apply(Sizes);
BENCHMARK_CAPTURE(OpenCV, one, 1)->Name("SeparableGaussianBlur1Thread/OpenCV")->Apply(Sizes);
BENCHMARK_CAPTURE(Lumetto, plain, 0, true)->Name("SeparableGaussianBlur/Plain")->Apply(Sizes);
