// The hexagonal bokeh in its three modes and the star scatter on a portrait photo.
#include "engine/effect_params.h"
#include "engine/hex_bokeh.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "engine/star_sprites.h"

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

PlatformImage Photo(int w, int h) {
    QImage photo(kPortrait);
    if (photo.isNull()) {  // a stand-in with highlights when the photo is not installed
        photo = QImage(512, 600, QImage::Format_RGB32);
        photo.fill(qRgb(60, 70, 90));
        QPainter p(&photo);
        for (int i = 0; i < 40; ++i) p.fillRect((i * 97) % 500, (i * 61) % 590, 6, 6, Qt::white);
    }
    return PlatformImage(photo.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_RGB32));
}

// Background 255 (red) around an elliptic subject 0.
PlatformImage SubjectMask(int w, int h) {
    QImage mask(w, h, QImage::Format_RGB32);
    mask.fill(qRgb(255, 0, 0));
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QRectF(w * 0.25, h * 0.15, w * 0.5, h * 0.85));
    return PlatformImage(mask);
}

void Bokeh(benchmark::State& state) {
    // Width, height, mode and effect size come from the argument rows built by BokehArgs, so each
    // registered run fixes one combination.
    const int w = int(state.range(0)), h = int(state.range(1));
    const auto mode = uint8_t(state.range(2));
    const float effectSize = float(state.range(3));
    // Photo and mask are built once, outside the timed loop, so file reading, scaling and painting
    // are not measured.
    const PlatformImage source = Photo(w, h), mask = SubjectMask(w, h);
    // The parameter block is reset to its defaults before the mode and effect size are written
    // through _CurrentParams, so earlier benchmarks in the same process leave no settings behind.
    _EffectParamsBlock = EffectParams{};
    _CurrentParams->bokehType = mode;
    _CurrentParams->effectSize = effectSize;
    _NoProgress = 1;
    for (auto _ : state) {
        // Render state and progress base are set again before every call, so each iteration starts
        // from the same values whatever the previous call left.
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        _ProgressBase = 25.0f;
        // The third argument is a fifth of the effect size: 10 gives 2.0 and 20 gives 4.0.
        PlatformImage result = ProcessBokeh(source, mask, effectSize / 5.0f, 0.8f);
        benchmark::DoNotOptimize(result);
    }
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    // An iteration-invariant rate multiplies the per-call megapixels by the iteration count and
    // divides by the time; 1024 x 768 counts 0.786 Mpix per call.
    state.counters["Mpix/s"] = benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// One slanted line pass of 20 samples, split over threads against one thread.
template <bool kParallel>
void LinePass(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    // out starts as a copy of the photo, so its pixels begin equal to the source before the first
    // pass writes into it.
    cv::Mat image = MatFromUIImage(Photo(w, h)), mask = MatFromUIImage(SubjectMask(w, h)), out = image.clone();
    // The pass reads the image geometry from these globals, so they must match the Mats before the
    // first call.
    _ImageWidth = w;
    _ImageHeight = h;
    _BytesPerPixel = 4;
    // The step terms scale with width: for w = 1024, d is about 56.9, giving 0.866 / d of about
    // 0.0152 and -0.5 / d of about -0.0088.
    const float d = float(w) / 18.0f;
    for (auto _ : state) {
        // kParallel is a template constant, so each instantiation always takes one branch.
        if (kParallel)
            BokehLinePassParallel(out.data, image.data, mask.data, 20.0f, 0.8f, 1.0f, 0.866f / d, -0.5f / d);
        else
            BokehLinePass(out.data, image.data, mask.data, 20.0f, 0.8f, 1.0f, 0.866f / d, -0.5f / d);
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["Mpix/s"] = benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// DrawStars with a star preset (1) or a bokeh-sprite preset (2) on the photo.
void Stars(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    // An argument of 2 selects the sprite preset; any other value, here 1, selects the star
    // preset.
    const bool bokehSprites = state.range(2) == 2;
    const cv::Mat photo = MatFromUIImage(Photo(w, h));
    cv::Mat work = photo.clone();
    _EffectParamsBlock = EffectParams{};
    EffectParams& p = *_CurrentParams;
    p.effectSize = 10;
    p.starType = bokehSprites ? 7 : 2;
    p.starMaskType = bokehSprites ? STARMASK_LIGHT : STARMASK_WHOLE;
    p.starMaskFade = bokehSprites ? 0.5f : 0.1f;
    p.starMaskTension = bokehSprites ? 0.4f : 0.2f;
    p.starColor[0] = p.starColor[1] = p.starColor[2] = 255;
    p.starDensity = 50;
    p.starPlaceJitter = 20;
    p.starSizes = bokehSprites ? 30 : 20;
    p.starValues = 80;
    p.sizesJitter = p.valuesJitter = p.anglesJitter = 30;
    p.colorJitter = 10;
    p.starAngles = bokehSprites ? 0 : 20;
    // A fixed mean brightness makes the preset independent of the photo's measured brightness.
    _MeanBrightness = 128.0f;
    _TerminateRendering = 0;
    _ImageWidth = w;
    _ImageHeight = h;
    _BytesPerPixel = 4;
    // DrawStars is given work through _BackImageData; it is cleared after the loop because work is
    // freed when the function returns.
    _BackImageData = work.data;
    for (auto _ : state) {
        state.PauseTiming();
        // Restoring the photo and reseeding std::rand happen with timing paused, so every timed
        // call starts from the same pixels and the same random sequence.
        std::memcpy(work.data, photo.data, photo.total() * photo.elemSize());
        std::srand(0);
        state.ResumeTiming();
        DrawStars();
        benchmark::DoNotOptimize(work.data);
    }
    _BackImageData = nullptr;
}

void BokehArgs(benchmark::internal::Benchmark* b) {
    // Two sizes times three modes times two effect sizes give 12 argument rows.
    for (auto [w, h] : {std::pair{1024, 768}, std::pair{3584, 2688}})
        for (int mode : {BOKEH_GPU, BOKEH_SOFT, BOKEH_AMP})
            for (int size : {10, 20}) b->Args({w, h, mode, size});
    b->ArgNames({"w", "h", "mode", "effectSize"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void SizeArgs(benchmark::internal::Benchmark* b) {
    for (auto [w, h] : {std::pair{1024, 768}, std::pair{3584, 2688}}) b->Args({w, h});
    b->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void StarArgs(benchmark::internal::Benchmark* b) {
    // Two sizes times two presets give four rows; the third value is what Stars compares against
    // 2.
    for (auto [w, h] : {std::pair{1024, 768}, std::pair{3584, 2688}})
        for (int kind : {1, 2}) b->Args({w, h, kind});
    b->ArgNames({"w", "h", "sprites"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(Bokeh)->Name("ProcessBokeh")->Apply(BokehArgs);
BENCHMARK(LinePass<true>)->Name("BokehLinePass/Lumetto")->Apply(SizeArgs);
BENCHMARK(LinePass<false>)->Name("BokehLinePass/OneThread")->Apply(SizeArgs);
BENCHMARK(Stars)->Name("DrawStars")->Apply(StarArgs);
