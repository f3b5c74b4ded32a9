/*
 * Every map comes from Make, which takes a cleared ARGB bitmap context and keeps it twice (cgctx_
 * and storage_), along with its raw buffer pointer and byte count. Direct pixel access goes
 * through offsetOf, which checks the coordinates against width_ and height_ and the offset against
 * byteCount_. Out-of-range writes are therefore dropped, and reads give nothing or 0. Circles and
 * discs are built on setPixelX and fillRowXStart, images are snapshots of the context, and saving
 * writes copyUIImage as a PNG after checking the name.
 */
#include "engine/pixel_map.h"

#include "engine/image_utilities.h"
#include "platform/foundation/log.h"
#include "platform/image/image_file.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <cstring>
#include <vector>

using platform::ImageOrientation;

// byteCount_ comes from the context's bytesPerRow times its height, so it is the whole buffer and
// includes any row padding. The result is null when the context or its data is missing.
std::unique_ptr<BrastowPixelMap> BrastowPixelMap::Make(int width, int height) {
    std::shared_ptr<DrawingContext> context =
        BrastowImageUtilities::newARGBBitmapContextFromSize(QSizeF(width, height));
    if (!context || !context->data()) return nullptr;
    std::unique_ptr<BrastowPixelMap> map(new BrastowPixelMap());
    map->width_ = width;
    map->height_ = height;
    map->cgctx_ = context;
    map->storage_ = context;
    map->pixelData_ = context->data();
    map->byteCount_ = std::size_t(context->bytesPerRow()) * std::size_t(context->height());
    // Clears the buffer so that a new map starts as initWithSize describes.
    context->clearRect(QRectF(0, 0, width, height));
    return map;
}

std::unique_ptr<BrastowPixelMap> BrastowPixelMap::initWithSize(QSizeF size) {
    // Truncation turns 100.7 x 50.2 into 100 x 50, and 0.9 into 0, which is refused. NaN fails
    // every comparison and is refused too. The upper bound keeps the int conversion in range.
    const double w = std::trunc(size.width()), h = std::trunc(size.height());
    if (!(w > 0 && h > 0 && w <= platform::kMaxContextSide && h <= platform::kMaxContextSide)) {
        // Let the context maker report the size it refuses.
        BrastowImageUtilities::newARGBBitmapContextFromSize(size);
        return nullptr;
    }
    return Make(int(w), int(h));
}

std::unique_ptr<BrastowPixelMap> BrastowPixelMap::initWithImage(const QImage& image) {
    auto map = Make(image.width(), image.height());
    // The bitmap is drawn at its own pixel size over the whole map.
    if (map) map->cgctx_->drawBitmap(QRectF(0, 0, image.width(), image.height()), image);
    return map;
}

// Nothing happens without a context. The later setFontSize(50) sets the size used, and the length
// is passed explicitly, so the text needs no terminator.
void BrastowPixelMap::ShowTextAtPoint(double x, double y, const char* text, std::size_t length) {
    if (!cgctx_) return;
    cgctx_->selectFont(QStringLiteral("Helvetica"), 20);
    cgctx_->setAlpha(1.0);
    cgctx_->setFillColor(QColor::fromRgbF(0, 1, 0, 1));
    cgctx_->setFontSize(50);
    cgctx_->setTextDrawingMode(platform::TextDrawingMode::FillStroke);
    cgctx_->showTextAtPoint(x, y, platform::DecodeMacRoman(text, length));
}

std::unique_ptr<BrastowPixelMap> BrastowPixelMap::copyWithNewSize(QSizeF size) const {
    auto map = initWithSize(size);
    // This map's snapshot is drawn scaled into the new map's full rectangle.
    if (map) map->cgctx_->drawBitmap(QRectF(0, 0, map->width_, map->height_), copyCGImage());
    return map;
}

QImage BrastowPixelMap::copyCGImage() const { return cgctx_ ? cgctx_->makeBitmap() : QImage(); }

PlatformImage BrastowPixelMap::copyUIImage() const {
    QImage bitmap = copyCGImage();
    if (bitmap.isNull()) return PlatformImage();
    return PlatformImage(std::move(bitmap), 1.0);
}

PlatformImage BrastowPixelMap::copyUIImageAtScreenScale() const {
    QImage bitmap = copyCGImage();
    if (bitmap.isNull()) return PlatformImage();
    return PlatformImage(std::move(bitmap), platform::MainScreenScale(), ImageOrientation::Up);
}

void BrastowPixelMap::clearWithColor(uint32_t fastColor) {
    // Writes every whole 4-byte word of the buffer, padding included; memcpy needs no alignment.
    for (std::size_t offset = 0; offset + 4 <= byteCount_; offset += 4) std::memcpy(pixelData_ + offset, &fastColor, 4);
}

std::unique_ptr<BrastowPixelMap> BrastowPixelMap::copyWithGaussianBlur(float sigma) const {
    auto blurred = initWithSize(QSizeF(width_, height_));
    if (!blurred) return nullptr;
    double k[3];
    // Weights are exp(-d² / 2σ²) for d = -1, 0, 1, normalised to sum to 1. For σ = 1 they are
    // 0.607, 1 and 0.607 over 2.213, giving 0.274, 0.452 and 0.274. Each 2D weight is the product
    // of a row weight and a column weight.
    for (int d = -1; d <= 1; ++d) k[d + 1] = std::exp(-double(d * d) / (2.0 * double(sigma) * double(sigma)));
    const double sum = k[0] + k[1] + k[2];
    for (double& weight : k) weight /= sum;
    const int w = std::min(width_, blurred->width_), h = std::min(height_, blurred->height_);
    const auto clampTo = [](int v, int n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    // Clamping repeats the edge pixels; a tap whose offset lies outside the buffer
                    // is skipped.
                    const auto offset = offsetOf(clampTo(x + dx, w), clampTo(y + dy, h));
                    if (!offset) continue;
                    const double weight = k[dy + 1] * k[dx + 1];
                    for (int c = 0; c < 4; ++c) acc[c] += weight * pixelData_[*offset + c];
                }
            }
            // The uint8_t conversion truncates, and the sum is capped at 255.
            const auto target = blurred->offsetOf(x, y);
            if (!target) continue;
            // The small allowance keeps the weights' rounding error from lowering flat areas.
            for (int c = 0; c < 4; ++c) blurred->pixelData_[*target + c] = uint8_t(std::min(255.0, acc[c] + 1e-9));
        }
    }
    return blurred;
}

std::optional<std::size_t> BrastowPixelMap::offsetOf(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return std::nullopt;
    // For example, (3, 2) on a map 10 wide lies at 4 * (3 + 20) = 92. The sum is done in size_t,
    // so it cannot overflow int.
    const std::size_t offset = 4 * (std::size_t(x) + std::size_t(y) * std::size_t(width_));
    if (offset + 4 > byteCount_) return std::nullopt;  // width or height set beyond the buffer
    return offset;
}

std::optional<QColor> BrastowPixelMap::copyColorForPixelX(int x, int y) const {
    const auto offset = offsetOf(x, y);
    if (!offset) return std::nullopt;
    const uint8_t* p = pixelData_ + *offset;
    // The bytes are A, R, G, B, so p[0] becomes alpha. Values are returned as stored, still
    // premultiplied.
    return QColor::fromRgbF(float(p[1] / 255.0), float(p[2] / 255.0), float(p[3] / 255.0), float(p[0] / 255.0));
}

uint32_t BrastowPixelMap::fastColorForPixelX(int x, int y) const {
    const auto offset = offsetOf(x, y);
    if (!offset) return 0;
    uint32_t word;
    // The four bytes are copied in memory order; memcpy avoids an unaligned read.
    std::memcpy(&word, pixelData_ + *offset, 4);
    return word;
}

void BrastowPixelMap::setPixelX(int x, int y, uint32_t fastColor) {
    const auto offset = offsetOf(x, y);
    if (offset) std::memcpy(pixelData_ + *offset, &fastColor, 4);
}

void BrastowPixelMap::setPixelX(int x, int y, const QColor& color) {
    // Components are truncated: 0.5 becomes 127 (from 127.5).
    setPixelX(x, y, int(color.redF() * 255), int(color.greenF() * 255), int(color.blueF() * 255),
              int(color.alphaF() * 255));
}

void BrastowPixelMap::setPixelX(int x, int y, int red, int green, int blue, int alpha) {
    const auto offset = offsetOf(x, y);
    if (!offset) return;
    uint8_t* p = pixelData_ + *offset;
    // Only the low 8 bits of each value are kept, so 256 becomes 0 and -1 becomes 255.
    p[0] = uint8_t(alpha);
    p[1] = uint8_t(red);
    p[2] = uint8_t(green);
    p[3] = uint8_t(blue);
}

void BrastowPixelMap::fillRowXStart(int xStart, int xEnd, int y, uint32_t fastColor) {
    if (y < 0 || y >= height_ || xEnd < xStart) return;
    // For example, -5 .. 3 fills 0 .. 3, and -5 .. -2 gives from 0 and to -2, which fills nothing.
    const int from = std::max(xStart, 0), to = std::min(xEnd, width_ - 1);
    for (int x = from; x <= to; ++x) setPixelX(x, y, fastColor);
}

void BrastowPixelMap::fillRowXStart(int xStart, int xEnd, int y, int red, int green, int blue, int alpha) {
    // The word is built in the same memory order that setPixelX's byte form writes.
    const uint8_t bytes[4] = {uint8_t(alpha), uint8_t(red), uint8_t(green), uint8_t(blue)};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    fillRowXStart(xStart, xEnd, y, word);
}

namespace {

// The midpoint circle: calls plot(dx, dy) for the offsets of the outline from the centre.
template <class Plot>
void MidpointCircle(int r, Plot&& plot) {
    // The four axis points come first, since the loop starts one step past them. With radius 0,
    // the centre is plotted four times and the loop does not run.
    plot(0, r);
    plot(0, -r);
    plot(r, 0);
    plot(-r, 0);
    // f decides when y must drop to stay near radius r; ddx and ddy are its running increments.
    // For r = 2, the first step plots (1, 2), then y drops to 1 and x reaches 2, ending the loop.
    int f = 1 - r, ddx = 1, ddy = -2 * r, x = 0, y = r;
    while (x < y) {
        if (f >= 0) {
            --y;
            ddy += 2;
            f += ddy;
        }
        ++x;
        ddx += 2;
        f += ddx;
        plot(x, y);
        plot(-x, y);
        plot(x, -y);
        plot(-x, -y);
        plot(y, x);
        plot(-y, x);
        plot(y, -x);
        plot(-y, -x);
    }
}

// The filled disc: calls span(dy, half width) for each row filled.
template <class Span>
void MidpointDisc(int r, Span&& span) {
    // Each step yields rows ±y with half width x, and rows ±x with half width y. Rows repeat with
    // the same or a wider span, and the colour overwrites the same colour, so overlaps are
    // harmless. For r = 2, rows -2 .. 2 get half widths 1, 2, 2, 2, 1.
    span(0, r);
    int f = 1 - r, ddx = 1, ddy = -2 * r, x = 0, y = r;
    while (x < y) {
        if (f >= 0) {
            --y;
            ddy += 2;
            f += ddy;
        }
        ++x;
        ddx += 2;
        f += ddx;
        span(y, x);
        span(-y, x);
        span(x, y);
        span(-x, y);
    }
}

// Uses the same truncation and byte order as setPixelX(QColor).
uint32_t WordFromColor(const QColor& color) {
    const uint8_t bytes[4] = {uint8_t(int(color.alphaF() * 255)), uint8_t(int(color.redF() * 255)),
                              uint8_t(int(color.greenF() * 255)), uint8_t(int(color.blueF() * 255))};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

}  // namespace

void BrastowPixelMap::drawRasterCircleAtX(int cx, int cy, int radius, uint32_t fastColor) {
    // Outline points outside the map are dropped by setPixelX.
    MidpointCircle(radius, [&](int dx, int dy) { setPixelX(cx + dx, cy + dy, fastColor); });
}

void BrastowPixelMap::drawRasterCircleAtX(int cx, int cy, int radius, const QColor& color) {
    const uint32_t word = WordFromColor(color);
    MidpointCircle(radius, [&](int dx, int dy) { setPixelX(cx + dx, cy + dy, word); });
}

void BrastowPixelMap::fillRasterCircleAtX(int cx, int cy, int radius, uint32_t fastColor) {
    // Rows and columns outside the map are clipped by fillRowXStart.
    MidpointDisc(radius, [&](int dy, int half) { fillRowXStart(cx - half, cx + half, cy + dy, fastColor); });
}

void BrastowPixelMap::fillRasterCircleAtX(int cx, int cy, int radius, const QColor& color) {
    const uint32_t word = WordFromColor(color);
    MidpointDisc(radius, [&](int dy, int half) { fillRowXStart(cx - half, cx + half, cy + dy, word); });
}

namespace {

// A NUL can sit inside a std::string, so it is checked along with '/'.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

bool BrastowPixelMap::saveToPath(const std::string& folder, const std::string& name) const {
    if (!IsPlainFileName(name)) {
        platform::Log("BrastowPixelMap: refusing to write under the name \"" + name + "\": not a plain file name");
        return false;
    }
    const QString path = QDir(QString::fromStdString(folder)).filePath(QString::fromStdString(name));
    // A name that already exists as a symbolic link is refused rather than written through.
    if (QFileInfo(path).isSymLink()) {
        platform::Log("BrastowPixelMap: refusing to write through the link " + path.toStdString());
        return false;
    }
    platform::Log("Writing BrastowPixelMap to file: " + path.toStdString());
    // The result is WritePng's success flag.
    return platform::WritePng(copyUIImage(), path);
}

bool BrastowPixelMap::debugDumpToTmp(const std::string& name) const {
    // Uses the folder that QDir::tempPath reports.
    return saveToPath(QDir::tempPath().toStdString(), name);
}
