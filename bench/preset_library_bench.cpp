// The whole render of every preset of the library (Presets panel and effect-type picker) on the
// portrait photo scaled to 1024 and 3584 pixels on the long side, with the head-and-shoulders
// mask the picture generator uses. One iteration each; peak_MB is the rise of the resident set
// during the render (the photo and mask not counted).
#include "bench/peak_memory.h"
#include "platform/foundation/bundle.h"
#include "tools/preset_scene.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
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

void Preset(benchmark::State& state, std::string preset, int longSide) {
    platform::Bundle::SetResourceRoot(LUMETTO_SOURCE_DIR "/resources");
    cv::Mat bgr = cv::imread(kPhoto, cv::IMREAD_COLOR);
    if (bgr.empty()) {
        state.SkipWithError("no portrait photo");
        return;
    }
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    const preset_scene::Scene scene = preset_scene::MakeScene(preset_scene::ScaledToLongSide(rgba, longSide));
    _NoProgress = 1;
    double peakMB = -1;
    for (auto _ : state) {
        malloc_trim(0);
        const bool peakKnown = ResetPeakResident();
        const long before = StatusKilobytes("VmRSS:");
        const cv::Mat result = preset_scene::RenderPreset(scene, preset);
        const long peak = StatusKilobytes("VmHWM:");
        if (result.empty()) state.SkipWithError("render failed");
        if (peakKnown && before >= 0 && peak >= 0) peakMB = static_cast<double>(peak - before) / 1024.0;
        benchmark::DoNotOptimize(result.data);
    }
    if (peakMB >= 0) state.counters["peak_MB"] = peakMB;
    _NoProgress = 0;
    platform::Bundle::SetResourceRoot("");
}

const bool kRegistered = [] {
    for (const int longSide : {1024, 3584})
        for (const auto& entry : preset_scene::AllPresets()) {
            const std::string name = "Preset/" + std::to_string(longSide) + "/" + entry.file;
            benchmark::RegisterBenchmark(name.c_str(), Preset, std::string(entry.file), longSide)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
        }
    return true;
}();

}  // namespace
