// The background blur kernels, the distortion and the whole background pass at effect size 10,
// on 1024x768 and 3584x2688. Kernels and passes run on all threads ("Lumetto"), on one
// ("OneThread"), and in their plain forms on all threads ("Plain").
#include "engine/background_kernels.h"
#include "engine/background_pass.h"
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/noise_distortion.h"
#include "engine/render_state.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The effect size every benchmark here is built from. The distortion strength below is 10 * 3 + 10
// = 40.
constexpr float kEffectSize = 10.0f;

// Fills the image with uniform noise from a fixed seed, so every run and every mode gets the same
// pixels. The 5x5 Gaussian then gives neighbouring pixels some correlation, as in a photo. It is
// used for both one-byte and four-byte images.
cv::Mat PhotoLike(int w, int h, int type) {
    cv::Mat image(h, w, type);
    cv::RNG rng(12345);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
    return image;
}

// The background pass's amount for a width at effect size 10.
float Amount(int w) { return static_cast<float>(std::max(w / 1000, 1)) * kEffectSize; }

// Sets the globals the kernels and the pass read. The centre is the integer half of each side:
// 1024x768 gives (512, 384) and 3584x2688 gives (1792, 1344).
void SetWorkingSize(int w, int h) {
    _ImageWidth = w;
    _ImageHeight = h;
    _EffectCenterX = static_cast<float>(w / 2);
    _EffectCenterY = static_cast<float>(h / 2);
    _PreviewScale = 1.0f;
}

using PlaneKernel = std::function<void(uint8_t*, int, int)>;

// Turns a name into a plane kernel whose strength scales with Amount. At 1024 wide Amount is
// max(1, 1) * 10 = 10, and at 3584 it is 3 * 10 = 30, so Gauss gets 15 or 45. Any name other than
// the five blurs falls through to the distortion.
PlaneKernel KernelByName(const std::string& name) {
    if (name == "Gauss") return [](uint8_t* p, int w, int h) { GaussBlurPlane(p, w, h, Amount(w) * 1.5f); };
    if (name == "Spin")
        return [](uint8_t* p, int w, int h) { SpinBlurPlane(p, w, h, Amount(w) * 0.5f, w / 2, h / 2); };
    if (name == "Zoom") return [](uint8_t* p, int w, int h) { ZoomBlurPlane(p, w, h, Amount(w), w / 2, h / 2); };
    if (name == "Motion") return [](uint8_t* p, int w, int h) { MotionBlurPlane(p, w, h, Amount(w) * 7.0f, 30.0f); };
    if (name == "Noise")
        return [](uint8_t* p, int w, int h) { NoiseBlurPlane(p, w, h, Amount(w) * 5.0f, 90.0f, 30.0f); };
    // Only "Turbulence" and "Smooth" pick their own type; every other name that reaches here gets
    // the radial type.
    const float type = name == "Turbulence" ? TURBULENCE_TURBULENCE : name == "Smooth" ? TURBULENCE_SMOOTH
                                                                                          : TURBULENCE_RADIAL;
    return [type](uint8_t* p, int w, int h) {
        // The plane is cloned so the distortion reads an unchanged copy while it writes into p.
        // This copy happens inside the timed call, so its cost is part of the measurement.
        static cv::Mat input;
        input = cv::Mat(h, w, CV_8UC1, p).clone();
        _CurrentParams->turbulenceType = type;
        _CurrentParams->randomSeed = 1.0f;
        // The distortion globals are set again on every call, because another benchmark may have
        // changed them: amount 40, scale 0.5 / 8 = 0.0625 and proportion 0.2.
        _DistortionAmount = kEffectSize * 3.0f + 10.0f;
        _DistortionScale = 0.5f / 8.0f;
        _DistortionProportion = 0.2f;
        ApplyDistortion(p, input.data);
    };
}

// kLumetto uses all threads with the fast kernels, and kOneThread uses one OpenCV thread with the
// fast kernels. kPlain uses all threads with _UseFastKernels off. kModeNames is indexed by
// int(mode), so its order must follow the enum.
enum class Mode { kLumetto, kOneThread, kPlain };
const char* const kModeNames[] = {"/Lumetto", "/OneThread", "/Plain"};

// The distortion of three planes at once, as the background pass runs it: turbulence size 60 and
// aberration 100 (the planes' strengths 40 * (1 -+ 100/210)), or without aberration ("Equal"), as
// every shipped preset has it.
void Distortion(benchmark::State& state, float type, Mode mode, bool equal) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    std::vector<cv::Mat> inputs, outputs;
    for (int p = 0; p < 3; ++p) {
        inputs.push_back(PhotoLike(w, h, CV_8UC1));
        outputs.push_back(cv::Mat(h, w, CV_8UC1, cv::Scalar(0)));
    }
    uint8_t* out[3] = {outputs[0].data, outputs[1].data, outputs[2].data};
    const uint8_t* in[3] = {inputs[0].data, inputs[1].data, inputs[2].data};
    // Base strength 40 and spread 100/210 ≈ 0.476 give about 20.95, 40 and 59.05. With equal the
    // three amounts are 40, 40 and 40.
    const float base = kEffectSize * 3.0f + 10.0f;
    const float spread = equal ? 0.0f : 100.0f / 210.0f;
    const float amounts[3] = {base * (1.0f - spread), base, base * (1.0f + spread)};
    SetWorkingSize(w, h);
    // The shared params are saved here and restored after the loop, so later benchmarks in the
    // same process do not inherit this turbulence type and seed.
    const EffectParams saved = *_CurrentParams;
    _CurrentParams->turbulenceType = type;
    _CurrentParams->randomSeed = 1.0f;
    // Turbulence size 60 gives the scale 0.5 / 180 ≈ 0.00278.
    _DistortionScale = 0.5f / (3.0f * 60.0f);
    _DistortionProportion = 0.0f;
    // A thread count of 1 forces one thread, and -1 restores OpenCV's default. Both the thread
    // count and the fast-kernel flag are reset after the loop.
    cv::setNumThreads(mode == Mode::kOneThread ? 1 : -1);
    _UseFastKernels = mode != Mode::kPlain;
    for (auto _ : state) {
        // The inputs are only read and the outputs are overwritten in full each run, so no restore
        // is needed between iterations.
        ApplyDistortionPlanes(out, in, amounts, 3, nullptr);
        benchmark::DoNotOptimize(outputs[0].data);
    }
    _UseFastKernels = true;
    cv::setNumThreads(-1);
    *_CurrentParams = saved;
    // The counter is megapixels per iteration, so 3584 * 2688 ≈ 9.63. As an iteration-invariant
    // rate it is multiplied by the iteration count and divided by the elapsed time.
    state.counters["Mpix/s"] = benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void Kernel(benchmark::State& state, const std::string& name, Mode mode) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const cv::Mat source = PhotoLike(w, h, CV_8UC1);
    cv::Mat plane = source.clone();
    SetWorkingSize(w, h);
    const PlaneKernel kernel = KernelByName(name);
    cv::setNumThreads(mode == Mode::kOneThread ? 1 : -1);
    _UseFastKernels = mode != Mode::kPlain;
    for (auto _ : state) {
        state.PauseTiming();
        // The kernels blur in place, so the plane is restored outside the timed part. Without
        // this, every run after the first would blur an already blurred plane. total() is the byte
        // count here because the plane has one byte per pixel.
        std::memcpy(plane.data, source.data, source.total());
        state.ResumeTiming();
        kernel(plane.data, w, h);
        benchmark::DoNotOptimize(plane.data);
    }
    _UseFastKernels = true;
    cv::setNumThreads(-1);
    state.counters["Mpix/s"] = benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Times `blur` on three copies of one photo-like plane, each restored before every run.
void ThreePlanes(benchmark::State& state, Mode mode, const std::function<void(uint8_t* const*, int, int)>& blur) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const cv::Mat source = PhotoLike(w, h, CV_8UC1);
    cv::Mat planes[3] = {source.clone(), source.clone(), source.clone()};
    SetWorkingSize(w, h);
    cv::setNumThreads(mode == Mode::kOneThread ? 1 : -1);
    _UseFastKernels = mode != Mode::kPlain;
    for (auto _ : state) {
        state.PauseTiming();
        for (cv::Mat& plane : planes) std::memcpy(plane.data, source.data, source.total());
        state.ResumeTiming();
        uint8_t* data[3] = {planes[0].data, planes[1].data, planes[2].data};
        blur(data, w, h);
        benchmark::DoNotOptimize(planes[0].data);
    }
    _UseFastKernels = true;
    cv::setNumThreads(-1);
    state.counters["Mpix/s"] = benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// NoiseBlurPlanes on three planes with the line lengths of preset10 at 3584 px (amount 45,
// aberration 100: 450, 225 and 0, angle 30), or (equal) of the new_0_* presets (150 each, no
// aberration, angle 45).
void NoisePlanes(benchmark::State& state, Mode mode, bool equal) {
    // The seed is set once before the run and is not restored afterwards.
    _CurrentParams->randomSeed = 1.0f;
    ThreePlanes(state, mode, [equal](uint8_t* const* planes, int w, int h) {
        // At 3584, Amount is 30, so the lengths are 450, 225 and 0, or 150 each when equal. At
        // 1024 they are 150, 75 and 0, or 50 each when equal.
        const float amount = Amount(w) * 1.5f;
        const float aligned = Amount(w) * 5.0f;
        const float lengths[3] = {equal ? aligned : amount * 10.0f, equal ? aligned : amount * 5.0f,
                                  equal ? aligned : 0.0f};
        NoiseBlurPlanes(planes, lengths, 3, w, h, 90.0f, equal ? 45.0f : 30.0f, nullptr);
    });
}

// The noise blur's fractal noise over a 3584x2688 field on one thread, in pieces of 256 pixels of
// a row as the blur takes them (preset10's frequency: mix 90).
void FractalRows(benchmark::State& state) {
    const int w = 3584, h = 2688, piece = 256;
    // The frequency works out to (0.225 + 0.2) / 50 = 0.0085.
    const float f = (0.9f * 0.25f + 0.1f * 2.0f) / 50.0f;
    std::vector<float> u(piece), v(piece), out(piece);
    for (auto _ : state)
        for (int x0 = 0; x0 < w; x0 += piece)
            for (int y = 0; y < h; ++y) {
                // u steps along the 256 pixels of a piece, and v holds one value for the whole
                // row. 3584 / 256 gives 14 pieces exactly, so each iteration makes 14 * 2688 =
                // 37632 calls.
                for (int k = 0; k < piece; ++k) u[k] = f * (123.456f + static_cast<float>(x0 + k));
                std::fill(v.begin(), v.end(), f * (112.334f + static_cast<float>(y)));
                FractalNoise2DLanes(u.data(), v.data(), out.data(), piece);
                benchmark::DoNotOptimize(out.data());
            }
}
BENCHMARK(FractalRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole pass on a 4-byte image, as the renderer runs it.
void Pass(benchmark::State& state, uint8_t blurType, float turbulenceType, Mode mode) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    // The image has four bytes per pixel, so the copy below needs total() * elemSize() bytes.
    const cv::Mat source = PhotoLike(w, h, CV_8UC4);
    cv::Mat image = source.clone();
    const EffectParams saved = *_CurrentParams;
    *_CurrentParams = EffectParams{};
    _CurrentParams->blurType = blurType;
    _CurrentParams->turbulenceType = turbulenceType;
    _CurrentParams->turbulenceSize = 8.0f;
    _CurrentParams->turbulenceProportion = 20.0f;
    _CurrentParams->effectSize = kEffectSize;
    _CurrentParams->angle = 30.0f;
    _CurrentParams->aberration = 10.0f;
    _CurrentParams->randomSeed = 1.0f;
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    _TerminateRendering = 0;
    cv::setNumThreads(mode == Mode::kOneThread ? 1 : -1);
    _UseFastKernels = mode != Mode::kPlain;
    for (auto _ : state) {
        state.PauseTiming();
        // The image and the globals that point at it are reset each run, outside the timed part.
        // _RowBytes comes from the Mat's step, which is w * 4 for this continuous image.
        std::memcpy(image.data, source.data, source.total() * source.elemSize());
        SetWorkingSize(w, h);
        _BytesPerPixel = 4;
        _RowBytes = static_cast<int32_t>(image.step[0]);
        _BackImageData = image.data;
        _ProgressBase = 0.0f;
        state.ResumeTiming();
        ProcessBackground(1);
        benchmark::DoNotOptimize(image.data);
    }
    _UseFastKernels = true;
    cv::setNumThreads(-1);
    // Puts the preview state, the image pointer and the params back after the loop, undoing what
    // was set before it.
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    _BackImageData = nullptr;
    *_CurrentParams = saved;
    state.counters["Mpix/s"] = benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Each registered benchmark runs at both sizes, with the arguments named w and h. Real time is
// used because CPU time of the calling thread alone would undercount multithreaded work.
void Sizes(benchmark::internal::Benchmark* b) {
    b->Args({1024, 768})->Args({3584, 2688})->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// SpinBlurPlanes on three planes with one arc, as the "Radial" presets without aberration run it.
void SpinPlanes(benchmark::State& state, Mode mode) {
    ThreePlanes(state, mode, [](uint8_t* const* planes, int w, int h) {
        // The arc is 5 at 1024 wide and 15 at 3584, and the same arc is used for all three planes.
        const float arc = Amount(w) * 0.5f;
        const float arcs[3] = {arc, arc, arc};
        SpinBlurPlanes(planes, arcs, 3, w, h, static_cast<float>(w / 2), static_cast<float>(h / 2), nullptr);
    });
}

// Registration runs during static initialization, so every benchmark exists before main runs them.
// Names differ only in the mode segment, which is what lets bench_main's reporter pair each
// /Lumetto/ run with its /OneThread/ or /Plain/ twin.
[[maybe_unused]] const bool registered = [] {
    // 8 names times 3 modes gives 24 kernel benchmarks, each at two sizes.
    for (const char* name : {"Gauss", "Spin", "Zoom", "Motion", "Noise", "Turbulence", "Smooth", "Radial"}) {
        for (Mode mode : {Mode::kLumetto, Mode::kOneThread, Mode::kPlain}) {
            const std::string label = std::string("BackgroundKernel/") + name + kModeNames[int(mode)];
            benchmark::RegisterBenchmark(label.c_str(), [name, mode](benchmark::State& state) {
                Kernel(state, name, mode);
            })->Apply(Sizes);
        }
    }
    // The multi-plane noise and spin blurs are registered without a Plain mode, so they get only
    // the one-thread pairing.
    for (const bool equal : {false, true})
        for (Mode mode : {Mode::kLumetto, Mode::kOneThread}) {
            const std::string label =
                std::string("BackgroundKernel/NoisePlanes") + (equal ? "Equal" : "") + kModeNames[int(mode)];
            benchmark::RegisterBenchmark(label.c_str(), [mode, equal](benchmark::State& state) {
                NoisePlanes(state, mode, equal);
            })->Apply(Sizes);
        }
    for (Mode mode : {Mode::kLumetto, Mode::kOneThread}) {
        const std::string label = std::string("BackgroundKernel/SpinPlanes") + kModeNames[int(mode)];
        benchmark::RegisterBenchmark(label.c_str(), [mode](benchmark::State& state) { SpinPlanes(state, mode); })
            ->Apply(Sizes);
    }
    // Each of the five distortion types is registered in all three modes with aberration, and in
    // two modes without it.
    const struct {
        const char* name;
        float type;
    } distortions[] = {{"Turbulence", TURBULENCE_TURBULENCE}, {"Smooth", TURBULENCE_SMOOTH},
                       {"Turbulence2", TURBULENCE_TURBULENCE2}, {"Radial", TURBULENCE_RADIAL}, {"Swirl", TURBULENCE_SWIRL}};
    for (const auto& distortion : distortions) {
        const float type = distortion.type;
        for (Mode mode : {Mode::kLumetto, Mode::kOneThread, Mode::kPlain}) {
            const std::string label = std::string("DistortionPlanes/") + distortion.name + kModeNames[int(mode)];
            benchmark::RegisterBenchmark(label.c_str(), [type, mode](benchmark::State& state) {
                Distortion(state, type, mode, false);
            })->Apply(Sizes);
        }
        for (Mode mode : {Mode::kLumetto, Mode::kOneThread}) {
            const std::string label =
                std::string("DistortionPlanes/") + distortion.name + "Equal" + kModeNames[int(mode)];
            benchmark::RegisterBenchmark(label.c_str(), [type, mode](benchmark::State& state) {
                Distortion(state, type, mode, true);
            })->Apply(Sizes);
        }
    }
    // The "Turbulence" row is the only one with BLUR_NONE and a nonzero turbulence type; the other
    // five rows use turbulence type 0.
    const struct {
        const char* name;
        uint8_t blurType;
        float turbulenceType;
    } passes[] = {{"Blur", BLUR_GAUSS, 0},   {"Radial", BLUR_RADIAL, 0}, {"Zoom", BLUR_ZOOM, 0},
                  {"Motion", BLUR_MOTION, 0}, {"Random", BLUR_RANDOM, 0}, {"Turbulence", BLUR_NONE, 1}};
    for (const auto& pass : passes) {
        const uint8_t blurType = pass.blurType;
        const float turbulenceType = pass.turbulenceType;
        for (Mode mode : {Mode::kLumetto, Mode::kOneThread, Mode::kPlain}) {
            const std::string label = std::string("ProcessBackground/") + pass.name + kModeNames[int(mode)];
            benchmark::RegisterBenchmark(label.c_str(), [blurType, turbulenceType, mode](benchmark::State& state) {
                Pass(state, blurType, turbulenceType, mode);
            })->Apply(Sizes);
        }
    }
    // The value only serves to initialize `registered`, which forces the lambda to run.
    return true;
}();

}  // namespace
