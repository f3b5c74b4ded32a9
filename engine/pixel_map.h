#pragma once
// A 32-bit ARGB pixel buffer with a bitmap context drawing into it: set single pixels, draw
// with the context, then take the result as an image.
//
// Pixel (x, y) is the four bytes alpha, red, green, blue (premultiplied) at 4 * (x + y * width);
// row 0 is the first row of the buffer. A "fast colour" is those four bytes read as one 32-bit
// word in memory order (alpha in the lowest byte on a little-endian processor). The context
// has its origin at the bottom left with y up.
#include "platform/image/drawing_context.h"
#include "platform/image/platform_image.h"

#include <QColor>
#include <QImage>
#include <QSizeF>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

using platform::DrawingContext;
using platform::PlatformImage;

class BrastowPixelMap {
public:
    // A map of trunc(size) pixels, all bytes 0; null when its context cannot be made.
    static std::unique_ptr<BrastowPixelMap> initWithSize(QSizeF size);
    // A map of the bitmap's pixel size with the bitmap drawn over it; null when it cannot be made.
    static std::unique_ptr<BrastowPixelMap> initWithImage(const QImage& image);

    BrastowPixelMap(const BrastowPixelMap&) = delete;
    BrastowPixelMap& operator=(const BrastowPixelMap&) = delete;

    // Draws the text (Mac Roman bytes) at (x, y): green fill, black outline, size 50.
    void ShowTextAtPoint(double x, double Y, const char* STR, std::size_t LENGHT);
    // A new map of the size with this map's image drawn scaled over it; null when it cannot be made.
    std::unique_ptr<BrastowPixelMap> copyWithNewSize(QSizeF size) const;
    // Snapshots of the context (ARGB32 premultiplied).
    QImage copyCGImage() const;
    PlatformImage copyUIImage() const;               // scale 1
    PlatformImage copyUIImageAtScreenScale() const;  // the main screen's scale, orientation up

    uint8_t* pixelData() { return pixelData_; }
    const uint8_t* pixelData() const { return pixelData_; }

    void clearWithColor(uint32_t fastColor);
    // A 3 x 3 Gaussian blur of every byte (edges repeated, sums truncated); null when the new
    // map cannot be made.
    std::unique_ptr<BrastowPixelMap> copyWithGaussianBlur(float sigma) const;

    // The pixel's colour (each byte / 255); nothing outside the map.
    std::optional<QColor> copyColorForPixelX(int x, int Y) const;
    // The pixel's word; 0 outside the map.
    uint32_t fastColorForPixelX(int x, int Y) const;
    // Pixel setters; ignored outside the map. The colour form stores trunc(component * 255),
    // the byte form the low 8 bits of each value.
    void setPixelX(int x, int Y, uint32_t fastColor);
    void setPixelX(int x, int Y, const QColor& color);
    void setPixelX(int x, int Y, int red, int green, int blue, int alpha);
    void setPixelX(int x, int Y, Qt::GlobalColor) = delete;  // would pass as a word

    // Pixels max(xStart, 0) .. min(xEnd, width - 1) of row y; nothing when y is outside.
    void fillRowXStart(int xStart, int XEnd, int Y, uint32_t fastColor);
    void fillRowXStart(int xStart, int XEnd, int Y, int red, int green, int blue, int alpha);
    // Circle outline (midpoint algorithm) and filled disc.
    void drawRasterCircleAtX(int x, int Y, int radius, uint32_t fastColor);
    void drawRasterCircleAtX(int x, int Y, int radius, const QColor& color);
    void fillRasterCircleAtX(int x, int Y, int radius, uint32_t fastColor);
    void fillRasterCircleAtX(int x, int Y, int radius, const QColor& color);
    void drawRasterCircleAtX(int x, int Y, int radius, Qt::GlobalColor) = delete;
    void fillRasterCircleAtX(int x, int Y, int radius, Qt::GlobalColor) = delete;

    // Write the PNG of copyUIImage() into the temporary folder, or into a folder, under a
    // plain file name; a name that is empty, "." or "..", or holds a path separator, is refused
    // (logged, nothing written), as is a name that exists there as a symbolic link.
    // Return whether the file was written.
    bool debugDumpToTmp(const std::string& name) const;
    bool saveToPath(const std::string& folder, const std::string& withName) const;

    int width() const { return width_; }
    void setWidth(int width) { width_ = width; }
    int height() const { return height_; }
    void setHeight(int height) { height_ = height; }
    DrawingContext* cgctx() const { return cgctx_.get(); }
    void setCgctx(std::shared_ptr<DrawingContext> context) { cgctx_ = std::move(context); }

private:
    BrastowPixelMap() = default;
    static std::unique_ptr<BrastowPixelMap> Make(int width, int height);
    // The byte offset of a pixel, or nothing when it lies outside the map or its buffer.
    std::optional<std::size_t> offsetOf(int x, int y) const;

    int width_ = 0;
    int height_ = 0;
    std::shared_ptr<DrawingContext> cgctx_;
    std::shared_ptr<DrawingContext> storage_;  // owns the buffer, even if cgctx is replaced
    uint8_t* pixelData_ = nullptr;
    std::size_t byteCount_ = 0;
};
