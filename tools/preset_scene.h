#pragma once
// One render of a preset on a portrait: a photo, a feathered subject mask over the face and
// shoulders, the effect centre on the face. Shared by the picture generator, the contact sheet,
// the benchmark and the preset library test; the presets themselves are engine/preset_library.h.
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/model_params.h"
#include "engine/preset_library.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace preset_scene {

struct Scene {
    PlatformImage photo;
    PlatformImage mask;  // first channel 0 on the subject, 255 on the background
    cv::Point2f faceCentre;
    // The photo's mean brightness, which the program takes once a photo (not once a render).
    float meanBrightness = 0.0f;
};

// A subject mask for a centred head-and-shoulders portrait: an ellipse over the head and hat,
// a polygon over the neck, shoulders and chest, feathered.
inline cv::Mat PortraitMask(cv::Size size, cv::Point2f& faceCentre) {
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    auto at = [&](float x, float y) { return cv::Point(cvRound(x * w), cvRound(y * h)); };
    cv::Mat subject(size, CV_8UC1, cv::Scalar(0));
    faceCentre = {0.52f * w, 0.33f * h};
    cv::ellipse(subject, at(0.52f, 0.30f), cv::Size(cvRound(0.235f * w), cvRound(0.27f * h)), 0, 0, 360,
                cv::Scalar(255), cv::FILLED);
    const std::vector<cv::Point> body = {at(0.03f, 1.0f),  at(0.03f, 0.66f), at(0.12f, 0.60f), at(0.30f, 0.55f),
                                         at(0.37f, 0.48f), at(0.66f, 0.48f), at(0.72f, 0.55f), at(0.90f, 0.61f),
                                         at(1.0f, 0.67f),  at(1.0f, 1.0f)};
    cv::fillPoly(subject, std::vector<std::vector<cv::Point>>{body}, cv::Scalar(255), cv::LINE_AA);
    const double feather = std::max(1.0, 0.004 * std::max(w, h));
    cv::GaussianBlur(subject, subject, cv::Size(0, 0), feather);
    cv::Mat mask;
    const cv::Mat background = 255 - subject;
    const cv::Mat planes[] = {background, background, background, cv::Mat(size, CV_8UC1, cv::Scalar(255))};
    cv::merge(planes, 4, mask);
    return mask;
}

inline Scene MakeScene(const cv::Mat& rgba) {
    Scene scene;
    scene.photo = UIImageFromMat(rgba);
    scene.mask = UIImageFromMat(PortraitMask(rgba.size(), scene.faceCentre));
    CalcMeanBrightness(MatFromUIImage(scene.photo));
    scene.meanBrightness = _MeanBrightness.load();
    return scene;
}

// The photo scaled so that its long side is longSide pixels (area or cubic resampling).
inline cv::Mat ScaledToLongSide(const cv::Mat& rgba, int longSide) {
    const double factor = static_cast<double>(longSide) / std::max(rgba.cols, rgba.rows);
    const cv::Size size(std::max(1, cvRound(rgba.cols * factor)), std::max(1, cvRound(rgba.rows * factor)));
    if (size == rgba.size()) return rgba.clone();
    cv::Mat scaled;
    cv::resize(rgba, scaled, size, 0, 0, factor < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    return scaled;
}

// The photo scaled to cover width x height and cut to it about its middle (a landscape frame of
// the portrait for the full-size benchmarks).
inline cv::Mat CoverCut(const cv::Mat& rgba, int width, int height) {
    const double factor = std::max(static_cast<double>(width) / rgba.cols, static_cast<double>(height) / rgba.rows);
    cv::Mat scaled;
    cv::resize(rgba, scaled, cv::Size(), factor, factor, factor < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    const int cols = std::max(scaled.cols, width), rows = std::max(scaled.rows, height);
    if (cols != scaled.cols || rows != scaled.rows) cv::resize(scaled, scaled, cv::Size(cols, rows), 0, 0, cv::INTER_CUBIC);
    return scaled(cv::Rect((cols - width) / 2, (rows - height) / 2, width, height)).clone();
}

// Renders one preset from freshly reset parameters, as a first press of its thumb would;
// empty when the render fails.
inline PlatformImage RenderPresetImage(const Scene& scene, const std::string& preset, const std::string& size = "Medium",
                                       const std::string& sharpness = "Normal") {
    SetDefaultEffectParams();
    InitCachedBackground();
    ModelParams model;
    model.setPreset(preset);
    model.setSize(size);
    model.setSharpness(sharpness);
    _MeanBrightness = scene.meanBrightness;
    _EffectCenterX = scene.faceCentre.x;
    _EffectCenterY = scene.faceCentre.y;
    _ProgressBase = 25.0f;
    _TerminateRendering = 0;
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    const PlatformImage result = ProcessPreset(scene.photo, scene.mask, model);
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    InitCachedBackground();
    return result;
}

inline cv::Mat RenderPreset(const Scene& scene, const std::string& preset, const std::string& size = "Medium",
                            const std::string& sharpness = "Normal") {
    const PlatformImage result = RenderPresetImage(scene, preset, size, sharpness);
    return result.isNull() ? cv::Mat() : MatFromUIImage(result);
}

}  // namespace preset_scene
