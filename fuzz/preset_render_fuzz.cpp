// A whole preset render of a small photo through a mask, with the preset file from the input.
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/model_params.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"
#include "fuzz/fuzz_support.h"

#include <opencv2/imgproc.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

platform::PlatformImage g_photo, g_mask;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::Initialize();
    // A small photo with colour and edges, and a mask with a subject in the middle.
    cv::Mat photo(36, 48, CV_8UC4);
    photo.forEach<cv::Vec4b>([](cv::Vec4b& p, const int* at) {
        p = cv::Vec4b(uchar(at[1] * 5), uchar(at[0] * 7), uchar((at[0] * at[1]) % 256), 255);
    });
    cv::Mat mask(36, 48, CV_8UC4, cv::Scalar(255, 0, 0, 255));
    cv::rectangle(mask, cv::Rect(14, 8, 20, 28), cv::Scalar(0, 0, 0, 255), cv::FILLED);
    g_photo = UIImageFromMat(photo);
    g_mask = UIImageFromMat(mask);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::WritePreset("fuzz.json", data, size);
    SetDefaultEffectParams();
    ModelParams model;
    model.setPreset(std::string("fuzz"));
    model.setWasChanged(true);
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    const platform::PlatformImage result = ProcessPreset(g_photo, g_mask, model);
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    if (!result.isNull() && result.size() != g_photo.size()) __builtin_trap();
    return 0;
}
