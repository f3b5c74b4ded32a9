/*
 * Loads named PNG pictures from the bundle and recolours line glyphs. BundleImageNamed tries the
 * @2x file first and tags it scale 2. It falls back to the plain file at scale 1, and it returns a
 * null image for an empty name or when no file exists. GlyphInColor and InkInColor each walk an
 * ARGB32 copy pixel by pixel, measuring against the grey 58. They skip fully clear pixels and
 * return a new image with the source's scale and orientation.
 */
#include "app/bundle_images.h"

#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"

#include <algorithm>
#include <cmath>

platform::PlatformImage BundleImageNamed(const QString& name, const QString& directory) {
    if (name.isEmpty()) return {};
    const std::string dir = directory.toStdString();
    if (auto retina = platform::Bundle::PathForResource(name.toStdString() + "@2x", "png", dir)) {
        auto result = platform::ReadImageFile(QString::fromStdString(*retina));
        // An @2x file that exists but does not decode falls through to the plain file.
        if (!result.image.isNull()) return result.image.withScale(2.0);
    }
    if (auto plain = platform::Bundle::PathForResource(name.toStdString(), "png", dir)) {
        auto result = platform::ReadImageFile(QString::fromStdString(*plain));
        // Returned even when decoding fails, which gives that result's null image.
        return result.image;
    }
    return {};
}

// An empty folder counts as glyphs, so icons at the bundle's top level are treated as glyphs.
bool IsGlyphFolder(const QString& directory) { return directory.isEmpty() || directory == "UI_ICONS"; }

namespace {
constexpr int kInkGrey = 58;  // the grey the glyphs are drawn in
}  // namespace

platform::PlatformImage GlyphInColor(const platform::PlatformImage& glyph, const QColor& ink) {
    if (glyph.isNull()) return glyph;
    QImage pixels = glyph.bitmap().convertToFormat(QImage::Format_ARGB32);
    const int shift[3] = {ink.red() - kInkGrey, ink.green() - kInkGrey, ink.blue() - kInkGrey};
    for (int y = 0; y < pixels.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(pixels.scanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            const QRgb p = row[x];
            if (qAlpha(p) == 0) continue;
            // The share of ink: none in white or a full colour, all of it at the ink's grey.
            const int brightest = std::max({qRed(p), qGreen(p), qBlue(p)});
            // A brightest channel of 58 gives share 1 and the pixel becomes the ink. White (255)
            // gives 0 and stays. 156 gives 99/197, about 0.5. With red ink (255,0,0) the shift is
            // (197,-58,-58), so grey 58 becomes exactly (255,0,0).
            const double share = std::clamp(double(255 - brightest) / (255 - kInkGrey), 0.0, 1.0);
            const auto moved = [&](int value, int c) {
                return std::clamp(int(std::lround(value + share * shift[c])), 0, 255);
            };
            row[x] = qRgba(moved(qRed(p), 0), moved(qGreen(p), 1), moved(qBlue(p), 2), qAlpha(p));
        }
    }
    return platform::PlatformImage(pixels, glyph.scale(), glyph.orientation());
}

platform::PlatformImage InkInColor(const platform::PlatformImage& picture, const QColor& ink) {
    if (picture.isNull()) return picture;
    QImage pixels = picture.bitmap().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < pixels.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(pixels.scanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            const QRgb p = row[x];
            const int a = qAlpha(p);
            if (a == 0) continue;
            // The faint edge pixels keep their colour only roughly.
            const int tolerance = 6 + 510 / a;
            const int off = std::max({std::abs(qRed(p) - kInkGrey), std::abs(qGreen(p) - kInkGrey),
                                      std::abs(qBlue(p) - kInkGrey)});
            // Matching pixels take the ink colour with their own alpha. All others keep their
            // colour.
            if (off <= tolerance) row[x] = qRgba(ink.red(), ink.green(), ink.blue(), a);
        }
    }
    return platform::PlatformImage(pixels, picture.scale(), picture.orientation());
}
