// The road from a photo to its subject mask, by stage: detection, scaling to the working size,
// posterize, GrabCut per box, scaling back and edge smoothing. The portrait is scaled to 1024
// and 3584 pixels on its long side; detection runs the small test network.
#include "engine/image_bridge.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "segmentation/object_detection.h"
#include "segmentation/segmentation_driver.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <chrono>

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void SegmentationRoad(benchmark::State& state) {
    platform::Bundle::SetUserDataFolder(LUMETTO_TEST_SSD_NET_DIR);
    auto read = platform::ReadImageFile("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg");
    if (read.image.isNull()) {
        state.SkipWithError("no portrait photo");
        return;
    }
    const int longSide = int(state.range(0));
    cv::Mat rgba = MatFromUIImage(read.image);
    // Scales the long side to the argument: for example, a 600-pixel long side scaled to 1024
    // gives f of about 1.707.
    const double f = double(longSide) / std::max(rgba.cols, rgba.rows);
    cv::resize(rgba, rgba, cv::Size(), f, f, cv::INTER_CUBIC);
    const PlatformImage photo = UIImageFromMat(rgba);

    // Per-stage seconds, summed over all iterations.
    double detect = 0, down = 0, posterize = 0, grabcut = 0, up = 0, smooth = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        cv::Mat image = DetectObjects(photo);
        detect += Seconds(t);

        t = std::chrono::steady_clock::now();
        const int rows = image.rows, cols = image.cols;
        // The working size caps the long side at 500: 1024 x 874 gives s = 500 / 1024, about
        // 0.488, and images of 500 or less keep s = 1.
        const float s = cols > 500 || rows > 500 ? 500.0f / float(std::max(rows, cols)) : 1.0f;
        cv::Mat working;
        cv::resize(image, working, cv::Size(), s, s, cv::INTER_CUBIC);
        down += Seconds(t);

        t = std::chrono::steady_clock::now();
        ContrastPosterize(working, 10, 2.5f);
        posterize += Seconds(t);

        t = std::chrono::steady_clock::now();
        // A new manager each iteration, made inside the GrabCut timing, so no iteration reuses the
        // state of the one before.
        _GrabCutManager = std::make_shared<GrabCutManager>();
        cv::Mat mask = GrabCutBoxes(_Detections, working, s);
        grabcut += Seconds(t);

        t = std::chrono::steady_clock::now();
        // Back to the detection image's own size before smoothing.
        cv::resize(mask, mask, cv::Size(cols, rows), 0, 0, cv::INTER_CUBIC);
        up += Seconds(t);

        t = std::chrono::steady_clock::now();
        SmoothMaskEdges(mask);
        smooth += Seconds(t);
        benchmark::DoNotOptimize(mask.data);
    }
    // Seconds divided by iterations / 1000 give milliseconds per iteration: 0.5 s over 2
    // iterations is 0.5 / 0.002 = 250 ms.
    const double n = double(state.iterations()) / 1000.0;  // milliseconds per iteration
    state.counters["detect_ms"] = detect / n;
    state.counters["scale_ms"] = down / n;
    state.counters["posterize_ms"] = posterize / n;
    state.counters["grabcut_ms"] = grabcut / n;
    // The box count is read from _Detections as it stands after the last iteration.
    state.counters["boxes"] = double(_Detections.size());
    state.counters["scale_back_ms"] = up / n;
    state.counters["smooth_ms"] = smooth / n;
    platform::Bundle::SetUserDataFolder("");
}

}  // namespace

// Long sides 1024 and 3584, two iterations each.
BENCHMARK(SegmentationRoad)->Arg(1024)->Arg(3584)->ArgName("long_side")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
