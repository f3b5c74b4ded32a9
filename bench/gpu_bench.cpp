// The GPU 3x3 median (upload, filter, read-back) against OpenCV's median on the processor,
// both on the portrait photo scaled to the size.
#include "platform/gpu/gpu_context.h"
#include "segmentation/gpu_median.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <QImage>

namespace {

QImage Photo(int width, int height) {
    QImage photo("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg");
    if (photo.isNull()) {
        // Without the file, a pattern image of the requested size is filled pixel by pixel from
        // the coordinates, so the scale below keeps that size.
        photo = QImage(width, height, QImage::Format_RGBA8888);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) photo.setPixelColor(x, y, QColor((x * 7) & 255, (y * 13) & 255, (x ^ y) & 255));
    }
    // RGBA8888 gives four bytes per pixel in R, G, B, A order, which the CV_8UC4 wrap in OpenCV
    // relies on.
    return photo.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_RGBA8888);
}

void Lumetto(benchmark::State& state) {
    std::string cause;
    if (!platform::GpuAvailable(&cause)) {
        state.SkipWithError(("no GPU pipeline: " + cause).c_str());
        return;
    }
    const platform::PlatformImage image(Photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
    GPUMedian(image);  // context, shader and driver warm-up
    for (auto _ : state) {
        platform::PlatformImage result = GPUMedian(image);
        // A null result ends the run with an error rather than timing calls that produced nothing.
        if (result.isNull()) {
            state.SkipWithError("GPUMedian gave nil");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}

// The GL road alone, whatever the renderer.
void Pipeline(benchmark::State& state) {
    std::string cause;
    if (!platform::GpuAvailable(&cause)) {
        state.SkipWithError(("no GPU pipeline: " + cause).c_str());
        return;
    }
    const platform::PlatformImage image(Photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
    // One untimed call first, so setup cost on the first use falls outside the loop.
    MedianOnGpuPipeline(image);
    for (auto _ : state) benchmark::DoNotOptimize(MedianOnGpuPipeline(image));
}

void OpenCV(benchmark::State& state) {
    const QImage photo = Photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // The Mat wraps the QImage pixels with its row stride and no copy; photo stays alive for the
    // whole function.
    const cv::Mat image(photo.height(), photo.width(), CV_8UC4, const_cast<uchar*>(photo.constBits()),
                        static_cast<size_t>(photo.bytesPerLine()));
    cv::Mat result;
    for (auto _ : state) {
        // A 3 x 3 median over all four channels, on the processor.
        cv::medianBlur(image, result, 3);
        benchmark::DoNotOptimize(result.data);
    }
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Args({1024, 768})->Args({3584, 2688});
    b->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(Lumetto)->Name("GPUMedian/Lumetto")->Apply(Sizes);
BENCHMARK(OpenCV)->Name("GPUMedian/OpenCV")->Apply(Sizes);
BENCHMARK(Pipeline)->Name("GPUMedianPipeline/Lumetto")->Apply(Sizes);
// The same OpenCV function is registered under the pipeline name, so each GPU form has an OpenCV
// row beside it.
BENCHMARK(OpenCV)->Name("GPUMedianPipeline/OpenCV")->Apply(Sizes);
