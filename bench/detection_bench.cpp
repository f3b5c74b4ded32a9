// Object detection by stage on the test network: median, conversion, network read, blob, forward
// (on a freshly read network, as every detection does), post-processing, and the whole call; then
// the network the build converts into the bundle: its read, its forward and the whole call on the
// portrait at the default working size (1024 points on the long side).
#include "engine/image_bridge.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "segmentation/box_postprocess.h"
#include "segmentation/gpu_median.h"
#include "segmentation/object_detection.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <QImage>
#include <string>

namespace {

const std::string kNetDir = LUMETTO_TEST_SSD_NET_DIR;
// Both model paths are built from a directory the build defines, so the test network stays outside
// the source tree.
const std::string kWeights = kNetDir + "/MobileNetSSD_deploy.caffemodel";
const std::string kDescription = kNetDir + "/MobileNetSSD_deploy.prototxt";

platform::PlatformImage Photo(int width, int height) {
    const auto read = platform::ReadImageFile("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg");
    // When the file cannot be read, an image of the requested size is created and filled gray on
    // the next line, so every run still has a valid bitmap of the right size.
    QImage bitmap = read.image.isNull() ? QImage(width, height, QImage::Format_RGB32)
                                        : read.image.uprightBitmap().scaled(width, height, Qt::IgnoreAspectRatio,
                                                                            Qt::SmoothTransformation);
    if (read.image.isNull()) bitmap.fill(Qt::gray);
    return platform::PlatformImage(bitmap);
}

cv::Mat DetectionImage(const platform::PlatformImage& photo) {
    cv::Mat rgb;
    // Detection takes three channels, so the alpha channel of the RGBA Mat is dropped here.
    cv::cvtColor(MatFromUIImage(photo), rgb, cv::COLOR_RGBA2RGB);
    return rgb;
}

void SizeArgs(benchmark::internal::Benchmark* b) {
    b->Args({1024, 768})->Args({3584, 2688})->Unit(benchmark::kMillisecond);
}

void BM_DetectionMedian(benchmark::State& state) {
    const auto photo = Photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(GPUMedian(photo));
}
BENCHMARK(BM_DetectionMedian)->Apply(SizeArgs);

void BM_DetectionConvert(benchmark::State& state) {
    const auto photo = Photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(DetectionImage(photo));
}
BENCHMARK(BM_DetectionConvert)->Apply(SizeArgs);

void BM_DetectionReadNetwork(benchmark::State& state) {
    // Each iteration reads the network from disk, so this times the full read of weights and
    // description.
    for (auto _ : state) benchmark::DoNotOptimize(LoadSSDNetwork(kWeights, kDescription));
}
BENCHMARK(BM_DetectionReadNetwork)->Unit(benchmark::kMillisecond);

void BM_DetectionBlob(benchmark::State& state) {
    const cv::Mat image = DetectionImage(Photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
    for (auto _ : state) benchmark::DoNotOptimize(MakeSSDInputBlob(image));
}
BENCHMARK(BM_DetectionBlob)->Apply(SizeArgs);

void BM_DetectionForward(benchmark::State& state) {
    // The blob is built once at 1024 x 768, so the forward timing has no size argument.
    const cv::Mat blob = MakeSSDInputBlob(DetectionImage(Photo(1024, 768)));
    for (auto _ : state) {
        // A new network is read with timing paused, so the forward never runs on a network that
        // already ran, and the read is left out of the measured time.
        state.PauseTiming();
        cv::dnn::Net net = LoadSSDNetwork(kWeights, kDescription);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ForwardSSD(net, blob));
    }
}
BENCHMARK(BM_DetectionForward)->Unit(benchmark::kMillisecond);

void BM_DetectionPostProcess(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    // The raw detections are computed once at a 0.2 threshold; only their post-processing is
    // timed.
    const std::vector<Detection> raw = RunSSDDetector(DetectionImage(Photo(width, height)), kWeights, kDescription, 0.2f);
    for (auto _ : state) {
        // A fresh copy each iteration gives every call the same unprocessed list, whatever
        // PostProcessBoxes does to its argument.
        std::vector<Detection> list = raw;
        benchmark::DoNotOptimize(PostProcessBoxes(list, static_cast<float>(width), static_cast<float>(height)));
    }
    // The counter reports how many raw boxes entered post-processing.
    state.counters["boxes"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_DetectionPostProcess)->Apply(SizeArgs)->Unit(benchmark::kMicrosecond);

void BM_DetectObjects(benchmark::State& state) {
    const auto photo = Photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // The user data folder points at the test network folder only for the loop and is reset to
    // empty afterwards.
    platform::Bundle::SetUserDataFolder(kNetDir);
    for (auto _ : state) benchmark::DoNotOptimize(DetectObjects(photo));
    platform::Bundle::SetUserDataFolder("");
    // The box count is read from _Detections after the last DetectObjects call.
    state.counters["boxes"] = static_cast<double>(_Detections.size());
}
BENCHMARK(BM_DetectObjects)->Apply(SizeArgs);

// The converted network of the bundle; false (the benchmark skipped) when the build has none.
bool UseBundledNetwork(benchmark::State& state) {
    const std::string folder = LUMETTO_BUNDLE_DIR;
    // A network that reads back empty means the bundle lacks the converted files; that is the case
    // the benchmark skips.
    if (!LoadSSDNetwork(folder + "/MobileNetSSD_deploy.caffemodel", folder + "/MobileNetSSD_deploy.prototxt").empty())
        return true;
    state.SkipWithError("no converted detector network in the bundle (scripts/setup could not fetch the model)");
    return false;
}

const std::string kBundledWeights = std::string(LUMETTO_BUNDLE_DIR) + "/MobileNetSSD_deploy.caffemodel";
const std::string kBundledDescription = std::string(LUMETTO_BUNDLE_DIR) + "/MobileNetSSD_deploy.prototxt";

void BM_DetectionReadBundledNetwork(benchmark::State& state) {
    if (!UseBundledNetwork(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(LoadSSDNetwork(kBundledWeights, kBundledDescription));
}
BENCHMARK(BM_DetectionReadBundledNetwork)->Unit(benchmark::kMillisecond);

void BM_DetectionForwardBundled(benchmark::State& state) {
    if (!UseBundledNetwork(state)) return;
    // 874 x 1024 is portrait with 1024 on the long side; 874 / 1024 is about 0.854.
    const cv::Mat blob = MakeSSDInputBlob(DetectionImage(Photo(874, 1024)));
    for (auto _ : state) {
        state.PauseTiming();
        cv::dnn::Net net = LoadSSDNetwork(kBundledWeights, kBundledDescription);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ForwardSSD(net, blob));
    }
}
BENCHMARK(BM_DetectionForwardBundled)->Unit(benchmark::kMillisecond);

// The whole call as the editing screen makes it on a portrait at the default working size.
void BM_DetectObjectsBundled(benchmark::State& state) {
    if (!UseBundledNetwork(state)) return;
    const auto photo = Photo(874, 1024);
    // The resource root, not the user data folder, is set here, so the bundled network is loaded;
    // it is cleared again after the loop.
    platform::Bundle::SetResourceRoot(LUMETTO_BUNDLE_DIR);
    for (auto _ : state) benchmark::DoNotOptimize(DetectObjects(photo));
    platform::Bundle::SetResourceRoot("");
    state.counters["boxes"] = static_cast<double>(_Detections.size());
    // Without any detection the label counter is 0; otherwise it is the class of the first entry.
    state.counters["label"] = _Detections.empty() ? 0.0 : static_cast<double>(_Detections[0].classId);
}
BENCHMARK(BM_DetectObjectsBundled)->Unit(benchmark::kMillisecond);

}  // namespace
