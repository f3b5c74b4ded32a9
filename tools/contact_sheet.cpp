// Renders presets on one photo into a labelled grid, to judge the whole library at a glance.
// Usage: contact_sheet <photo> <long side in pixels> <output.png> [--mask <mask image>]
//                      [--tile <tile long side>] [--columns <n>] [preset ...]
// Without presets: the source, then every preset of the Presets panel and of the effect-type
// picker. The mask's dark pixels are the subject; without one, a head-and-shoulders guess for a
// centred portrait is used. The resources are the source tree's (LUMETTO_RESOURCES overrides).
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "tools/preset_scene.h"

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One cell of the sheet: the title and caption are drawn below the image, which may be any size
// because Sheet scales it.
struct Tile {
    std::string title;
    std::string caption;
    cv::Mat image;  // RGBA
};

// Prints the usage and gives status 2, which main returns for every bad argument.
int Usage() {
    std::fprintf(stderr,
                 "usage: contact_sheet <photo> <long side> <output.png> [--mask <image>] [--tile <pixels>] "
                 "[--columns <n>] [preset ...]\n");
    return 2;
}

// Reads a positive integer argument; 0 when it is not one.
int PositiveNumber(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The number must take the whole text: "12a", "0" and "200000" all give 0, as does an empty
    // text, where end equals text.
    return (end != text && *end == 0 && value > 0 && value <= 100000) ? static_cast<int>(value) : 0;
}

// Looks the file up in the preset list; a file not in the list is its own title.
std::string TitleOf(const std::string& file) {
    for (const auto& entry : AllPresets())
        if (file == entry.file) return entry.title;
    return file;
}

// Every cell takes the largest scaled width and the largest scaled height of all tiles, so tiles
// of other shapes are centred in it: with tileLong 300, a 600x400 tile becomes 300x200 and a
// 400x600 one 200x300, giving 300x300 cells.
QImage Sheet(const std::vector<Tile>& tiles, int tileLong, int columns) {
    int cellW = 0, cellH = 0;
    for (const Tile& t : tiles) {
        const double f = static_cast<double>(tileLong) / std::max(t.image.cols, t.image.rows);
        cellW = std::max(cellW, cvRound(t.image.cols * f));
        cellH = std::max(cellH, cvRound(t.image.rows * f));
    }
    const int pad = 8, label = 38;
    // Rounded up: 10 tiles in 8 columns take 2 rows.
    const int rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
    // Each cell is followed by a pad, and each row also holds the 38-pixel label band: 8 columns
    // of 300-pixel cells make a sheet 8 x 308 + 8 = 2472 pixels wide.
    QImage sheet(columns * (cellW + pad) + pad, rows * (cellH + label + pad) + pad, QImage::Format_RGB32);
    sheet.fill(QColor(32, 32, 34));
    QPainter p(&sheet);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont titleFont = p.font();
    titleFont.setPixelSize(15);
    titleFont.setBold(true);
    QFont captionFont = p.font();
    captionFont.setPixelSize(12);
    for (size_t i = 0; i < tiles.size(); ++i) {
        const Tile& t = tiles[i];
        const int x = pad + static_cast<int>(i % columns) * (cellW + pad);
        const int y = pad + static_cast<int>(i / columns) * (cellH + label + pad);
        const double f = static_cast<double>(tileLong) / std::max(t.image.cols, t.image.rows);
        cv::Mat scaled;
        cv::resize(t.image, scaled, cv::Size(cvRound(t.image.cols * f), cvRound(t.image.rows * f)), 0, 0,
                   f < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
        // The QImage wraps scaled's bytes without copying, so scaled must live until drawImage
        // returns; it does, to the end of the iteration.
        const QImage q(scaled.data, scaled.cols, scaled.rows, static_cast<qsizetype>(scaled.step),
                       QImage::Format_RGBA8888);
        p.drawImage(x + (cellW - scaled.cols) / 2, y + (cellH - scaled.rows) / 2, q);
        p.setPen(QColor(240, 240, 240));
        p.setFont(titleFont);
        // The title band runs from 2 to 20 pixels below the cell and the caption band from 20 to
        // 36, both inside the 38-pixel label space.
        p.drawText(QRect(x, y + cellH + 2, cellW, 18), Qt::AlignHCenter | Qt::AlignVCenter, QString::fromStdString(t.title));
        p.setPen(QColor(160, 160, 165));
        p.setFont(captionFont);
        p.drawText(QRect(x, y + cellH + 20, cellW, 16), Qt::AlignHCenter | Qt::AlignVCenter,
                   QString::fromStdString(t.caption));
    }
    return sheet;
}

}  // namespace

int main(int argc, char** argv) {
    // Set unconditionally and before QGuiApplication is made, so the tool runs without a display;
    // QPainter and fonts need the application.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 4) return Usage();
    const std::string photoPath = argv[1], outputPath = argv[3];
    const int longSide = PositiveNumber(argv[2]);
    if (longSide == 0) return Usage();
    std::string maskPath;
    int tileLong = 300, columns = 8;
    std::vector<std::string> presets;
    // Options and preset names may mix after the third argument; an option given last, with no
    // value after it, is not taken as an option and ends in the usage.
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--mask" || arg == "--tile" || arg == "--columns") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--mask") {
                maskPath = value;
            } else {
                // One reference serves both numeric options, so a zero or bad value of either
                // returns the usage.
                int& target = arg == "--tile" ? tileLong : columns;
                target = PositiveNumber(value);
                if (target == 0) return Usage();
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage();
        } else {
            presets.push_back(arg);
        }
    }
    const char* resources = std::getenv("LUMETTO_RESOURCES");
    platform::Bundle::SetResourceRoot(resources && *resources ? resources : LUMETTO_SOURCE_DIR "/resources");

    const platform::ImageReadResult read = platform::ReadImageFile(QString::fromStdString(photoPath));
    if (read.image.isNull()) {
        std::fprintf(stderr, "%s: %s\n", photoPath.c_str(), read.error.c_str());
        return 1;
    }
    // The photo is scaled once here; every render and the Source tile share this size.
    const cv::Mat photo = preset_scene::ScaledToLongSide(MatFromUIImage(read.image), longSide);
    preset_scene::Scene scene = preset_scene::MakeScene(photo);
    if (!maskPath.empty()) {
        const platform::ImageReadResult maskRead = platform::ReadImageFile(QString::fromStdString(maskPath));
        if (maskRead.image.isNull()) {
            std::fprintf(stderr, "%s: %s\n", maskPath.c_str(), maskRead.error.c_str());
            return 1;
        }
        cv::Mat grey, mask;
        cv::cvtColor(MatFromUIImage(maskRead.image), grey, cv::COLOR_RGBA2GRAY);
        // The mask is fitted to the photo's size whatever its own size, then made an opaque RGBA
        // image with the grey in all three colours.
        cv::resize(grey, grey, photo.size(), 0, 0, cv::INTER_LINEAR);
        cv::Mat planes[] = {grey, grey, grey, cv::Mat(photo.size(), CV_8UC1, cv::Scalar(255))};
        cv::merge(planes, 4, mask);
        scene.mask = UIImageFromMat(mask);
        // The effect centre: the middle of the subject's upper part.
        cv::Mat subject = grey < 128;
        const cv::Rect box = cv::boundingRect(subject);
        // For a subject box at x 100, y 40, 200 wide and 300 high, the centre is (200, 140); a
        // mask with no pixel below 128 keeps the scene's own centre.
        if (box.area() > 0) scene.faceCentre = {box.x + box.width / 2.0f, box.y + box.height / 3.0f};
    }

    std::vector<Tile> tiles;
    // With no preset named, the Source tile comes first and every listed preset follows.
    if (presets.empty()) {
        tiles.push_back({"Source", "", photo});
        for (const auto& entry : AllPresets()) presets.push_back(entry.file);
    }
    bool ok = true;
    // A preset that is missing or fails to render is reported and skipped; the sheet is still
    // written, but the exit status is then 1.
    for (const std::string& preset : presets) {
        if (!platform::Bundle::PathForResource(preset, "json", "Presets")) {
            std::fprintf(stderr, "no preset file %s\n", preset.c_str());
            ok = false;
            continue;
        }
        cv::Mat render = preset_scene::RenderPreset(scene, preset);
        if (render.empty()) {
            std::fprintf(stderr, "cannot render %s\n", preset.c_str());
            ok = false;
            continue;
        }
        tiles.push_back({TitleOf(preset), preset, render});
        std::fprintf(stderr, "rendered %s\n", preset.c_str());
    }
    if (tiles.empty()) return 1;
    if (!Sheet(tiles, tileLong, columns).save(QString::fromStdString(outputPath))) {
        std::fprintf(stderr, "cannot write %s\n", outputPath.c_str());
        return 1;
    }
    return ok ? 0 : 1;
}
