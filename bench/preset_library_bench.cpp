// The whole render of every preset of the library (Presets panel and effect-type picker) on the
// portrait photo: scaled to 1024 pixels on the long side, and cut to a 3584x2688 frame, where each
// preset also runs on one thread ("OneThread") and each row is repeated three times (five for the
// re-renders, which are quicker); one iteration each. "Preset/" renders start cold (the plane
// buffers and image memory kept between renders freed before), as the first render of a photo
// does. At 3584x2688, "PresetRerender/" renders each follow a render of the same preset, as the
// next tap on a preset of the same photo does, and find the buffers and image memory of that size
// again.
//
// After each cold render, a second, untimed render of the same preset follows once the first
// result is dropped, as a re-render of the photo would: peak_MB is the highest rise of the
// resident set over both renders (the photo and mask not counted; the buffers the renderer keeps
// between renders and the image memory kept for reuse counted while they are held), peak_x the
// same in units of the image's RGBA size, and fresh_MB the image memory the second render mapped
// anew instead of finding it again.
#include "bench/peak_memory.h"
#include "engine/background_pass.h"
#include "engine/image_memory.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "tools/preset_scene.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opencv2/core/utility.hpp>

#include <map>
#include <string>
#include <utility>

namespace {

using bench_support::ResetPeakResident;
using bench_support::StatusKilobytes;

const char* const kPhoto = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// The scene of one size, made once: width 0 means the long side scaled to `height`.
const preset_scene::Scene* SceneOf(int width, int height) {
    static std::map<std::pair<int, int>, preset_scene::Scene> scenes;
    const auto key = std::make_pair(width, height);
    if (auto it = scenes.find(key); it != scenes.end()) return &it->second;
    const PlatformImage photo = platform::ReadImageFile(QString::fromUtf8(kPhoto)).image;
    if (photo.isNull()) return nullptr;
    const cv::Mat rgba = MatFromUIImage(photo);
    const cv::Mat framed =
        width == 0 ? preset_scene::ScaledToLongSide(rgba, height) : preset_scene::CoverCut(rgba, width, height);
    return &scenes.emplace(key, preset_scene::MakeScene(framed)).first->second;
}

// Timed renders from a cold start, each followed by an untimed re-render that gives the peak
// memory and the image memory mapped anew.
void ColdRenders(benchmark::State& state, const preset_scene::Scene& scene, const std::string& preset,
                 double& peakMB, double& freshMB) {
    for (auto _ : state) {
        state.PauseTiming();
        ReleasePlaneBuffers();
        ReleaseImageMemory();
        malloc_trim(0);
        const bool peakKnown = ResetPeakResident();
        const long before = StatusKilobytes("VmRSS:");
        // The render alone is timed and weighed, not a copy of its result for the caller.
        state.ResumeTiming();
        PlatformImage result = preset_scene::RenderPresetImage(scene, preset);
        state.PauseTiming();
        if (result.isNull()) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(result.bitmap().constBits());
        result = PlatformImage();
        const size_t fresh = FreshImageMemoryBytes();
        PlatformImage again = preset_scene::RenderPresetImage(scene, preset);
        freshMB = static_cast<double>(FreshImageMemoryBytes() - fresh) / (1024.0 * 1024.0);
        const long peak = StatusKilobytes("VmHWM:");
        if (peakKnown && before >= 0 && peak >= 0) peakMB = static_cast<double>(peak - before) / 1024.0;
        benchmark::DoNotOptimize(again.bitmap().constBits());
        again = PlatformImage();
        state.ResumeTiming();
    }
}

// Timed renders that each follow a render of the same preset on the same photo.
void Rerenders(benchmark::State& state, const preset_scene::Scene& scene, const std::string& preset) {
    ReleasePlaneBuffers();
    ReleaseImageMemory();
    benchmark::DoNotOptimize(preset_scene::RenderPresetImage(scene, preset).bitmap().constBits());
    for (auto _ : state) {
        PlatformImage result = preset_scene::RenderPresetImage(scene, preset);
        state.PauseTiming();
        if (result.isNull()) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(result.bitmap().constBits());
        result = PlatformImage();
        state.ResumeTiming();
    }
}

void Preset(benchmark::State& state, std::string preset, int width, int height, bool oneThread, bool rerender) {
    platform::Bundle::SetResourceRoot(LUMETTO_SOURCE_DIR "/resources");
    const preset_scene::Scene* scene = SceneOf(width, height);
    if (!scene) {
        state.SkipWithError("no portrait photo");
        return;
    }
    const int threads = cv::getNumThreads();
    if (oneThread) cv::setNumThreads(1);
    _NoProgress = 1;
    double peakMB = -1, freshMB = -1;
    if (rerender)
        Rerenders(state, *scene, preset);
    else
        ColdRenders(state, *scene, preset, peakMB, freshMB);
    if (peakMB >= 0) {
        const double rgbaBytes = 4.0 * scene->photo.bitmap().width() * scene->photo.bitmap().height();
        state.counters["peak_MB"] = peakMB;
        state.counters["peak_x"] = peakMB * 1024.0 * 1024.0 / rgbaBytes;
    }
    if (freshMB >= 0) state.counters["fresh_MB"] = freshMB;
    _NoProgress = 0;
    cv::setNumThreads(threads);
    platform::Bundle::SetResourceRoot("");
}

const bool kRegistered = [] {
    struct Size {
        const char* label;
        int width, height;
        bool alsoOneThread;
        int repetitions;  // the ratios take the fastest, so one slow cold render does not decide them
    };
    for (const Size& size : {Size{"1024", 0, 1024, false, 1}, Size{"3584", 3584, 2688, true, 3}})
        for (const auto& entry : AllPresets())
            for (const bool rerender : {false, true})
                for (const bool oneThread : {false, true}) {
                    if ((oneThread || rerender) && !size.alsoOneThread) continue;
                    const std::string name = std::string(rerender ? "PresetRerender/" : "Preset/") + size.label + "/" +
                                             entry.file + (oneThread ? "/OneThread" : "/Lumetto");
                    benchmark::RegisterBenchmark(name.c_str(), Preset, std::string(entry.file), size.width,
                                                 size.height, oneThread, rerender)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime()
                        ->Iterations(1)
                        ->Repetitions(rerender ? size.repetitions + 2 : size.repetitions);
                }
    return true;
}();

}  // namespace
