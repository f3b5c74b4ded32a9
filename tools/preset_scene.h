#pragma once
// The preset library as the screens list it, and one render of a preset on a portrait: a photo,
// a feathered subject mask over the face and shoulders, the effect centre on the face.
// Shared by the picture generator, the contact sheet and the benchmark.
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/model_params.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace preset_scene {

struct LibraryEntry {
    const char* file;     // preset file in Presets/, without ".json"
    const char* title;    // title key of the thumb or picker row
    const char* picture;  // picture name in Presets/, without "@2x.png"
};

// "No Effects" and the Presets panel, in strip order.
inline const std::vector<LibraryEntry>& PanelPresets() {
    static const std::vector<LibraryEntry> list = {
        {"new_preset00", "No Effects", "NoEffect"},
        {"new_flat01", "Unfocused", "FlatBlur"},
        {"new_radial01", "Radial", "RadialBlur"},
        {"new_zoom01", "Rays", "Zoom"},
        {"new_straus01", "Ostrich", "Straus01"},
        {"new_zoomAbr01", "Zoom", "ZoomAmp"},
        {"new_iris01", "Smoothie", "Iris"},
        {"new_turb08", "Clouds", "Turbul08"},
        {"new_bokehSoft01", "Bokeh Soft", "BokehSoft"},
        {"new_bokehTrue01", "Bokeh True", "Bokeh"},
        {"new_pentaon01", "Pentagons", "Pentagon"},
        {"new_turb02", "Turbulence", "Turbul02"},
        {"new_turb04", "Smocked", "Turbul04"},
        {"new_rainbow01", "Rainbow", "Randbow"},
        {"new_motion03", "Motion", "Motion03"},
        {"new_100_100", "Full Colored", "new_100_100"},
        {"new_50_100", "Pale Back", "new_50_100"},
        {"new_0_100", "B&W Back", "new_0_100"},
        {"new_50_50", "Pale Both", "new_50_50"},
        {"new_0_50", "B&W & Pale", "new_0_50"},
        {"new_0_0", "B&W Both", "new_0_0"},
        {"new_white01", "White", "White"},
        {"new_black01", "Black", "Black"},
    };
    return list;
}

// The rows of the effect-type picker, row 0 first.
inline const std::vector<LibraryEntry>& EffectTypeRows() {
    static const std::vector<LibraryEntry> list = {
        {"preset00", "No effect", "NoEffect60"},      {"preset01", "Flat", "FlatBlur60"},
        {"preset02", "Radial", "RadialBlur60"},       {"preset07", "Iris", "Iris60"},
        {"preset06", "Random", "Random60"},           {"preset10", "Rainbow", "Randbow60"},
        {"preset_bokeh00", "Bokeh", "Bokeh60"},       {"preset_turb02", "Turbul", "Turbul0260"},
        {"preset_bokeh01", "Lights", "BokehAmp60"},   {"preset_bokeh02", "Soft", "BokehSoft60"},
        {"preset_bokeh03", "Round", "Round60"},       {"preset_bokeh04", "Pentas", "Pentagon60"},
        {"preset_bokeh06", "Hearts", "Heard60"},      {"preset_turb04", "Zoom", "Turbul0460"},
        {"preset_turb08", "Swirp", "Turbul0860"},     {"preset_turb13", "Gurgl", "Turbul1360"},
    };
    return list;
}

// Every preset file: the panel's, then the picker's.
inline std::vector<LibraryEntry> AllPresets() {
    std::vector<LibraryEntry> all = PanelPresets();
    all.insert(all.end(), EffectTypeRows().begin(), EffectTypeRows().end());
    return all;
}

struct Scene {
    PlatformImage photo;
    PlatformImage mask;  // first channel 0 on the subject, 255 on the background
    cv::Point2f faceCentre;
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
inline cv::Mat RenderPreset(const Scene& scene, const std::string& preset, const std::string& size = "Medium",
                            const std::string& sharpness = "Normal") {
    SetDefaultEffectParams();
    InitCachedBackground();
    ModelParams model;
    model.setPreset(preset);
    model.setSize(size);
    model.setSharpness(sharpness);
    CalcMeanBrightness(MatFromUIImage(scene.photo));
    _EffectCenterX = scene.faceCentre.x;
    _EffectCenterY = scene.faceCentre.y;
    _ProgressBase = 25.0f;
    _TerminateRendering = 0;
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    const PlatformImage result = ProcessPreset(scene.photo, scene.mask, model);
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    InitCachedBackground();
    return result.isNull() ? cv::Mat() : MatFromUIImage(result);
}

}  // namespace preset_scene
