// GrabCut on the portrait photo at the working size (500 pixels on the longer side), rectangle
// mode, 2 iterations: grabCutLocal against OpenCV's grabCut with the random generator in the
// same state before every call. Counters: the share of time in maxFlow and whether the labels
// equal OpenCV's.
#include "segmentation/grabcut.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace {

// One seed for every call, so both implementations start from the same generator state.
constexpr uint64_t kSeed = 0x5eed;

const cv::Mat& WorkingPortrait() {
    // The portrait is read and scaled once, on first use; an empty Mat marks a missing file.
    static const cv::Mat image = [] {
        const cv::Mat bgr = cv::imread("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
                                       cv::IMREAD_COLOR);
        if (bgr.empty()) return cv::Mat();
        // The longer side becomes 500: a 512 x 600 image gives s of about 0.833 and about 427 x
        // 500.
        const float s = 500.0f / std::max(bgr.rows, bgr.cols);
        cv::Mat scaled, rgb;
        cv::resize(bgr, scaled, cv::Size(), double(s), double(s), cv::INTER_CUBIC);
        cv::cvtColor(scaled, rgb, cv::COLOR_BGR2RGB);
        return rgb;
    }();
    return image;
}

cv::Rect SubjectBox(const cv::Mat& image) {
    // For 427 x 500 this gives x 71, y 50, width 284 and height 425, so the box stays inside the
    // image.
    return cv::Rect(image.cols / 6, image.rows / 10, image.cols * 2 / 3, image.rows * 85 / 100);
}

cv::Mat OpenCVLabels() {
    const cv::Mat& image = WorkingPortrait();
    cv::Mat mask, bgd, fgd;
    // Seeding the global generator before the reference call makes it comparable with the seeded
    // calls in the loops.
    cv::theRNG().state = kSeed;
    cv::grabCut(image, mask, SubjectBox(image), bgd, fgd, 2, cv::GC_INIT_WITH_RECT);
    return mask;
}

void Lumetto(benchmark::State& state) {
    const cv::Mat& image = WorkingPortrait();
    if (image.empty()) return state.SkipWithError("portrait photo missing");
    const cv::Mat reference = OpenCVLabels();
    GrabCutProfile profile;
    cv::Mat mask, bgd, fgd;
    for (auto _ : state) {
        // Releasing the outputs makes every call start from empty mask and models, as the
        // reference call did, so iterations are alike.
        mask.release();
        bgd.release();
        fgd.release();
        cv::theRNG().state = kSeed;
        grabCutLocal(image, mask, SubjectBox(image), bgd, fgd, 2, GrabCutWithRect, &profile);
        benchmark::DoNotOptimize(mask.data);
    }
    // The share comes from the profile fields as they stand after the loop.
    state.counters["maxFlow%"] = 100.0 * profile.maxFlowSeconds / profile.totalSeconds;
    // Only the last mask is compared; 1 means no label differs from OpenCV's.
    state.counters["identical"] = cv::countNonZero(mask != reference) == 0 ? 1 : 0;
}

void OpenCV(benchmark::State& state) {
    const cv::Mat& image = WorkingPortrait();
    if (image.empty()) return state.SkipWithError("portrait photo missing");
    cv::Mat mask, bgd, fgd;
    for (auto _ : state) {
        mask.release();
        bgd.release();
        fgd.release();
        cv::theRNG().state = kSeed;
        cv::grabCut(image, mask, SubjectBox(image), bgd, fgd, 2, cv::GC_INIT_WITH_RECT);
        benchmark::DoNotOptimize(mask.data);
    }
}

}  // namespace

BENCHMARK(Lumetto)->Name("GrabCut/Lumetto/500")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(OpenCV)->Name("GrabCut/OpenCV/500")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
