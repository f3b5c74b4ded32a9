// Renders the preset pictures of the bundle with the engine itself, from the sample portrait
// tools/sample_portrait.jpg: the Presets panel thumbs and "NoEffect" (60 x 50 points, leaving two
// lines of title under the picture in the strip) and the effect-type picker rows (60 x 50 points,
// leaving the row's title under the picture), written as "Presets/<picture>@2x.png".
// Usage: make_preset_pictures [resources folder]   (default: the source tree's resources/)
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "tools/preset_scene.h"

#include <QGuiApplication>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr double kScale = 2.0;  // pixels per point

// The part of the render around the face with the given width/height ratio, scaled to size.
cv::Mat Picture(const cv::Mat& render, cv::Point2f face, cv::Size size) {
    const double ratio = static_cast<double>(size.width) / size.height;
    int w = render.cols, h = cvRound(w / ratio);
    if (h > render.rows) {
        h = render.rows;
        w = cvRound(h * ratio);
    }
    const int x = std::clamp(cvRound(face.x - w / 2.0), 0, render.cols - w);
    const int y = std::clamp(cvRound(face.y - 0.42 * h), 0, render.rows - h);
    cv::Mat picture;
    cv::resize(render(cv::Rect(x, y, w, h)), picture, size, 0, 0, cv::INTER_AREA);
    return picture;
}

bool Write(const std::string& resources, const preset_scene::Scene& scene, const PresetEntry& entry,
           cv::Size points) {
    const cv::Mat render = preset_scene::RenderPreset(scene, entry.file);
    if (render.empty()) {
        std::fprintf(stderr, "cannot render %s\n", entry.file);
        return false;
    }
    const cv::Size pixels(cvRound(points.width * kScale), cvRound(points.height * kScale));
    const std::string path = resources + "/Presets/" + entry.picture + "@2x.png";
    if (!platform::WritePng(UIImageFromMat(Picture(render, scene.faceCentre, pixels)), QString::fromStdString(path))) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s <- %s\n", path.c_str(), entry.file);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string resources = argc > 1 ? argv[1] : std::string(LUMETTO_SOURCE_DIR) + "/resources";
    platform::Bundle::SetResourceRoot(resources);

    const std::string samplePath = std::string(LUMETTO_SOURCE_DIR) + "/tools/sample_portrait.jpg";
    const platform::ImageReadResult sample = platform::ReadImageFile(QString::fromStdString(samplePath));
    if (sample.image.isNull()) {
        std::fprintf(stderr, "%s: %s\n", samplePath.c_str(), sample.error.c_str());
        return 1;
    }
    const preset_scene::Scene scene = preset_scene::MakeScene(MatFromUIImage(sample.image));

    bool ok = true;
    for (const auto& entry : ThumbPresets()) ok &= Write(resources, scene, entry, cv::Size(60, 50));
    for (const auto& entry : EffectTypeRows()) ok &= Write(resources, scene, entry, cv::Size(60, 50));
    return ok ? 0 : 1;
}
