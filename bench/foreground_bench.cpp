// The foreground detail pass on the portrait photo scaled to 1024 x 768 and 3584 x 2688, for the
// level counts the editor offers. Counters: peak_MB is the rise of the resident set during one
// call (the image itself not counted), peak_x the same in units of the image's RGBA size; the
// /OneThread/ runs are the same pass on one thread, the /Plain/ runs its plain planar form on
// one thread (the reference the fast form's bytes are held to).
#include "bench/peak_memory.h"
#include "engine/effect_params.h"
#include "engine/foreground_filter.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>


namespace {

using bench_support::ResetPeakResident;
using bench_support::StatusKilobytes;

const char* const kPhoto = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

cv::Mat PhotoOfSize(int width, int height) {
    cv::Mat bgr = cv::imread(kPhoto, cv::IMREAD_COLOR);
    if (bgr.empty()) {  // no photo: a textured stand-in
        bgr.create(600, 512, CV_8UC3);
        cv::randu(bgr, 0, 255);
        cv::GaussianBlur(bgr, bgr, cv::Size(0, 0), 3);
    }
    cv::Mat sized, rgba;
    cv::resize(bgr, sized, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    cv::cvtColor(sized, rgba, cv::COLOR_BGR2RGBA);
    return rgba;
}

void UseAsWorkingImage(cv::Mat& image) {
    _ImageWidth = image.cols;
    _ImageHeight = image.rows;
    _BytesPerPixel = static_cast<int32_t>(image.elemSize());
    _RowBytes = _BytesPerPixel * _ImageWidth;
    _ForeImageData = image.data;
}

enum class Form { kFast, kOneThread, kPlain };

void Foreground(benchmark::State& state, int width, int height, int layers, Form form) {
    const bool oneThread = form != Form::kFast;
    SetDefaultEffectParams();
    _CurrentParams->nLayers = layers;
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    _TerminateRendering = 0;
    _NoProgress = 1;
    const int threads = cv::getNumThreads();
    if (oneThread) cv::setNumThreads(1);
    _UseFastKernels = form != Form::kPlain;

    const cv::Mat photo = PhotoOfSize(width, height);
    cv::Mat image = photo.clone();
    UseAsWorkingImage(image);

    // One measured call for the peak memory.
    malloc_trim(0);
    const bool peakKnown = ResetPeakResident();
    const long before = StatusKilobytes("VmRSS:");
    ProcessForeground();
    const long peak = StatusKilobytes("VmHWM:");

    for (auto _ : state) {
        state.PauseTiming();
        photo.copyTo(image);
        state.ResumeTiming();
        ProcessForeground();
        benchmark::ClobberMemory();
    }
    if (peakKnown && before >= 0 && peak >= 0) {
        state.counters["peak_MB"] = static_cast<double>(peak - before) / 1024.0;
        state.counters["peak_x"] = static_cast<double>(peak - before) * 1024.0 / (4.0 * width * height);
    }
    state.counters["Mpixel"] = static_cast<double>(width) * height / 1e6;

    if (oneThread) cv::setNumThreads(threads);
    _UseFastKernels = true;
    _NoProgress = 0;
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    _ForeImageData = nullptr;
}

const bool kRegistered = [] {
    struct Size {
        int width, height;
    };
    struct Run {
        Form form;
        const char* label;
    };
    for (const Size size : {Size{1024, 768}, Size{3584, 2688}}) {
        for (int layers : {2, 5, 10}) {
            for (const Run run : {Run{Form::kFast, "Lumetto"}, Run{Form::kOneThread, "OneThread"}, Run{Form::kPlain, "Plain"}}) {
                // At full size the slower forms only for the default level count.
                if (run.form != Form::kFast && size.width > 1024 && layers != 5) continue;
                const std::string name = std::string("Foreground/") + run.label + "/" + std::to_string(size.width) +
                                         "x" + std::to_string(size.height) + "/layers:" + std::to_string(layers);
                benchmark::RegisterBenchmark(name.c_str(), Foreground, size.width, size.height, layers, run.form)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    return true;
}();

}  // namespace
