// One whole render as a process, for timing against other programs on the same files:
//   render_preset PHOTO MASK PRESET OUT [SIZE [SHARPNESS]]  renders a bundle preset at full size
//                                                           (status 1 when the preset cannot be read)
//   render_preset --copy PHOTO OUT                          reads and writes the photo alone
//   render_preset --scene WIDTH HEIGHT PHOTO MASK           writes the portrait scene of the benchmarks
//                                                           (the mask as a grey picture)
// OUT and PHOTO are written as JPEG (quality 90) or PNG by their extension.
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/model_params.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"
#include "platform/image/image_file.h"
#include "tools/preset_scene.h"

#include <QImage>
#include <QString>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int kJpegQuality = 90;
const char* const kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

int Fail(const std::string& message) {
    std::fprintf(stderr, "render_preset: %s\n", message.c_str());
    return 1;
}

bool Write(const PlatformImage& image, const QString& path) {
    return path.endsWith(".png", Qt::CaseInsensitive) ? platform::WritePng(image, path)
                                                      : platform::WriteJpeg(image, path, kJpegQuality);
}

PlatformImage Read(const char* path, std::string& error) {
    platform::ImageReadResult read = platform::ReadImageFile(QString::fromLocal8Bit(path));
    error = read.error;
    return read.image;
}

// The portrait, scaled to cover width x height and cut to it, and its subject mask.
int WriteScene(int width, int height, const char* photoPath, const char* maskPath) {
    std::string error;
    const PlatformImage portrait = Read(kPortrait, error);
    if (portrait.isNull()) return Fail(error);
    if (width < 1 || height < 1) return Fail("the scene needs a positive size");
    const preset_scene::Scene scene = preset_scene::MakeScene(preset_scene::CoverCut(MatFromUIImage(portrait), width, height));
    // The mask's three colour channels are equal, so a grey file holds it whole.
    const PlatformImage greyMask(scene.mask.bitmap().convertToFormat(QImage::Format_Grayscale8));
    if (!Write(scene.photo, photoPath) || !Write(greyMask, maskPath)) return Fail("cannot write the scene");
    return 0;
}

int Render(const char* photoPath, const char* maskPath, const char* preset, const char* outPath, const char* size,
           const char* sharpness) {
    // A preset that cannot be read would render the defaults and time the wrong work.
    ModelParams probe;
    probe.setPreset(std::string(preset));
    if (!probe.loadPreset()) return Fail(std::string("cannot read the preset \"") + preset + "\"");

    // The two files are decoded at the same time.
    std::string maskError;
    PlatformImage mask;
    std::thread maskReader([&] { mask = Read(maskPath, maskError); });
    std::string error;
    const PlatformImage photo = Read(photoPath, error);
    maskReader.join();
    if (photo.isNull()) return Fail(error);
    if (mask.isNull()) return Fail(maskError);

    SetDefaultEffectParams();
    ModelParams model;
    model.setPreset(std::string(preset));
    model.setSize(size);
    model.setSharpness(sharpness);
    _MeanBrightness = 128.0f;
    _NoProgress = 1;
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    const PlatformImage result = ProcessPreset(photo, mask, model);
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    if (result.isNull()) return Fail("the render failed");
    if (!Write(result, QString::fromLocal8Bit(outPath))) return Fail(std::string("cannot write ") + outPath);
    return 0;
}

int CopyPhoto(const char* photoPath, const char* outPath) {
    std::string error;
    const PlatformImage photo = Read(photoPath, error);
    if (photo.isNull()) return Fail(error);
    if (!Write(photo, QString::fromLocal8Bit(outPath))) return Fail(std::string("cannot write ") + outPath);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--copy" && argc == 4) return CopyPhoto(argv[2], argv[3]);
    if (mode == "--scene" && argc == 6) return WriteScene(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
    if (argc >= 5 && argc <= 7 && mode.rfind("--", 0) != 0)
        return Render(argv[1], argv[2], argv[3], argv[4], argc > 5 ? argv[5] : "Medium", argc > 6 ? argv[6] : "Normal");
    std::fprintf(stderr,
                 "usage: render_preset PHOTO MASK PRESET OUT [SIZE [SHARPNESS]]\n"
                 "       render_preset --copy PHOTO OUT\n"
                 "       render_preset --scene WIDTH HEIGHT PHOTO MASK\n");
    return 2;
}
