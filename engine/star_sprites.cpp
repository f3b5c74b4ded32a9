#include "engine/star_sprites.h"

#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/image_memory.h"
#include "engine/render_state.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/image/image_file.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

uint8_t* _StarMask = nullptr;
uint8_t* _StarSprite = nullptr;
int32_t _StarSpriteWidth = 0;
int32_t _StarSpriteHeight = 0;

namespace {

// The memory behind _StarMask: image memory, which a full-size mask faults in a few huge pages
// at a time rather than one small page at a time.
ScratchBuffer g_starMaskMemory;

void ReleaseStarMask() {
    g_starMaskMemory.release();
    _StarMask = nullptr;
}

constexpr int32_t kHlsMax = 240;
constexpr int32_t kRgbMax = 255;

// trunc(v) toward zero, kept within a range that every footprint comparison treats alike.
int32_t TruncClamped(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int32_t>(std::clamp(v, -1.0e9, 1.0e9));
}

uint8_t StoreByte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);
}

bool WorkingImageUsable() {
    return _BackImageData && _ImageWidth > 0 && _ImageHeight > 0 && _BytesPerPixel >= 3;
}

inline uint8_t* PixelAt(int32_t x, int32_t y) {
    return _BackImageData + (static_cast<size_t>(y) * _ImageWidth + x) * _BytesPerPixel;
}

// q of the mask's fade: the distance relative to the tension, or the distance itself (at most 1)
// when the tension is 0.
float RelativeDistance(float d, float c) { return c == 0.0f ? std::min(d, 1.0f) : d / c; }

std::string SpriteName(int starType) {
    if (starType >= 1 && starType <= 5) return "star0" + std::to_string(starType);
    if (starType >= 6 && starType <= 11) return "bokeh0" + std::to_string(starType - 5);
    return {};
}

inline float Bilinear(const uint8_t* p, int32_t width, int32_t height, float fx, float fy) {
    if (!p || !(fx > -1.0f && fx < width && fy > -1.0f && fy < height)) return 0.0f;
    const int32_t ix = static_cast<int32_t>(fx);
    const int32_t iy = static_cast<int32_t>(fy);
    const uint8_t* row = p + static_cast<size_t>(iy) * width;
    if (ix == width - 1 || iy == height - 1) return row[ix];
    const uint8_t* next = row + width;
    const float a = fx - ix;
    const float b = fy - iy;
    return (1.0f - b) * (row[ix] * (1.0f - a) + a * row[ix + 1]) + b * (next[ix] * (1.0f - a) + a * next[ix + 1]);
}

}  // namespace

void RgbToHls(int32_t R, int32_t G, int32_t B, int32_t& hue, int32_t& lightness, int32_t& saturation) {
    const int32_t mx = std::max({R, G, B});
    const int32_t mn = std::min({R, G, B});
    const int32_t sum = mx + mn;
    const int32_t diff = mx - mn;
    lightness = (sum * kHlsMax + kRgbMax) / (2 * kRgbMax);
    if (mx == mn) {
        saturation = 0;
        hue = kHlsMax * 2 / 3;
        return;
    }
    if (lightness <= kHlsMax / 2)
        saturation = (diff * kHlsMax + sum / 2) / sum;
    else
        saturation = (diff * kHlsMax + (2 * kRgbMax - sum) / 2) / (2 * kRgbMax - sum);
    const int32_t sixth = kHlsMax / 6;
    const int32_t Rd = ((mx - R) * sixth + diff / 2) / diff;
    const int32_t Gd = ((mx - G) * sixth + diff / 2) / diff;
    const int32_t Bd = ((mx - B) * sixth + diff / 2) / diff;
    int32_t h;
    if (R == mx)
        h = Bd - Gd;
    else if (G == mx)
        h = kHlsMax / 3 + Rd - Bd;
    else
        h = 2 * kHlsMax / 3 + Gd - Rd;
    if (h < 0) h += kHlsMax;
    if (h > kHlsMax) h -= kHlsMax;
    hue = h;
}

float StarSpritePixel(float fx, float fy) {
    if (!_StarSprite) return 0.0f;
    // trunc() toward zero: (-1, 0) still lands on the first pixel.
    if (!(fx > -1.0f && fx < _StarSpriteWidth && fy > -1.0f && fy < _StarSpriteHeight)) return 0.0f;
    const int32_t ix = static_cast<int32_t>(fx);
    const int32_t iy = static_cast<int32_t>(fy);
    return _StarSprite[static_cast<size_t>(iy) * _StarSpriteWidth + ix];
}

float SampleBilinear(const uint8_t* p, int32_t width, int32_t height, float fx, float fy) {
    return Bilinear(p, width, height, fx, fy);
}

namespace {

using SpritePixels = std::shared_ptr<std::vector<uint8_t>>;

// The pixels _StarSprite points into, shared with the decoded sprites kept, so that taking a
// sprite again copies nothing (and faults in no fresh pages).
SpritePixels g_spritePixels;

void ReleaseSprite() {
    g_spritePixels.reset();
    _StarSprite = nullptr;
}

void UseSprite(SpritePixels pixels, int32_t width, int32_t height) {
    _StarSpriteWidth = width;
    _StarSpriteHeight = height;
    _StarSprite = pixels->data();
    g_spritePixels = std::move(pixels);
}

}  // namespace

void ReleaseStarBuffers() {
    ReleaseStarMask();
    ReleaseSprite();
}

namespace {

// A sprite file's grey pixels as last decoded, with the file's size and time of change then.
struct DecodedSprite {
    std::string path;
    std::uintmax_t bytes = 0;
    std::filesystem::file_time_type changed;
    int32_t width = 0, height = 0;
    SpritePixels grey;
};

std::mutex g_decodedMutex;
std::vector<DecodedSprite> g_decoded;

// The size and time of change of the file, false when they cannot be read.
bool FileStamp(const std::string& path, std::uintmax_t& bytes, std::filesystem::file_time_type& changed) {
    std::error_code error;
    bytes = std::filesystem::file_size(path, error);
    if (error) return false;
    changed = std::filesystem::last_write_time(path, error);
    return !error;
}

// Sets _StarSprite to the pixels decoded from the file before, when it has not changed since.
bool TakeDecodedSprite(const std::string& path) {
    std::uintmax_t bytes;
    std::filesystem::file_time_type changed;
    if (!FileStamp(path, bytes, changed)) return false;
    std::lock_guard<std::mutex> lock(g_decodedMutex);
    for (const DecodedSprite& d : g_decoded) {
        if (d.path != path || d.bytes != bytes || d.changed != changed) continue;
        UseSprite(d.grey, d.width, d.height);
        return true;
    }
    return false;
}

void KeepDecodedSprite(const std::string& path, std::uintmax_t bytes, std::filesystem::file_time_type changed) {
    DecodedSprite d{path, bytes, changed, _StarSpriteWidth, _StarSpriteHeight, g_spritePixels};
    std::lock_guard<std::mutex> lock(g_decodedMutex);
    std::erase_if(g_decoded, [&](const DecodedSprite& old) { return old.path == path; });
    constexpr size_t kMostKept = 16;  // the shipped sprites, with room for a few others
    if (g_decoded.size() >= kMostKept) g_decoded.erase(g_decoded.begin());
    g_decoded.push_back(std::move(d));
}

}  // namespace

void LoadStarSprite() {
    ReleaseSprite();
    const std::string name = SpriteName(_CurrentParams->starType);
    if (name.empty()) return;
    const auto path = platform::Bundle::PathForResource(name, "png", "STARS");
    if (!path) {
        platform::WarnF("star sprite STARS/%s.png not found", name.c_str());
        return;
    }
    // A sprite file is decoded once while it stays unchanged.
    if (TakeDecodedSprite(*path)) return;
    std::uintmax_t bytes = 0;
    std::filesystem::file_time_type changed;
    const bool stamped = FileStamp(*path, bytes, changed);
    const platform::ImageReadResult read = platform::ReadImageFile(QString::fromStdString(*path));
    if (read.image.isNull()) {
        platform::WarnF("cannot read star sprite %s: %s", path->c_str(), read.error.c_str());
        return;
    }
    if (_TerminateRendering.load()) return;
    try {
        const cv::Mat rgba = MatFromUIImage(read.image);
        if (rgba.empty()) return;
        cv::Mat grey;
        cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
        if (grey.cols <= 0 || grey.rows <= 0) return;
        auto sprite = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(grey.cols) * grey.rows);
        for (int y = 0; y < grey.rows; ++y)
            std::memcpy(sprite->data() + static_cast<size_t>(y) * grey.cols, grey.ptr<uint8_t>(y), grey.cols);
        UseSprite(std::move(sprite), grey.cols, grey.rows);
        if (stamped) KeepDecodedSprite(*path, bytes, changed);
    } catch (const std::exception& e) {
        platform::WarnF("cannot convert star sprite %s: %s", path->c_str(), e.what());
    }
}

namespace {

// The placement weight that the mask of the current parameters gives one background pixel.
struct StarMaskShape {
    uint8_t type = STARMASK_WHOLE;
    float f = 0.0f, c = 0.0f;  // fade and tension, after the dark photo's correction
    int32_t Hw = 0, Lw = 0, Sw = 0;

    static StarMaskShape Current() {
        const EffectParams& P = *_CurrentParams;
        StarMaskShape shape;
        shape.type = P.starMaskType;
        shape.f = P.starMaskFade;
        shape.c = P.starMaskTension;
        const float b = _MeanBrightness.load() / 255.0f;
        if (b < 0.35f) {
            const float k = 1.35f - b;
            shape.f = std::max(shape.f - 0.25f * k, 0.0f);
            shape.c = shape.c + 0.25f * k;
        }
        RgbToHls(255, 255, 255, shape.Hw, shape.Lw, shape.Sw);
        return shape;
    }

    uint8_t operator()(int32_t R, int32_t G, int32_t B) const {
        float v;
        if (type == STARMASK_LIGHT) {
            int32_t h, l, s;
            RgbToHls(R, G, B, h, l, s);
            const float dh = std::abs(h - Hw) / 240.0f;
            const float dl = std::abs(l - Lw) / 240.0f;
            const float ds = std::abs(s - Sw) / 240.0f;
            if (dh <= c && dl <= c && ds <= c)
                v = 1.0f - f * (RelativeDistance(dh, c) + RelativeDistance(dl, c) + RelativeDistance(ds, c)) / 3.0f;
            else
                v = 0.0f;
        } else if (type == STARMASK_COLOR) {
            const float r = (R - 255) / 255.0f, g = (G - 255) / 255.0f, bl = (B - 255) / 255.0f;
            const float d = std::sqrt(r * r + g * g + bl * bl);
            v = d <= c ? 1.0f - f * RelativeDistance(d, c) : 0.0f;
        } else {
            v = 1.0f + f * (std::max({R, G, B}) / 255.0f - 1.0f);
        }
        return static_cast<uint8_t>(255.0f * std::clamp(v, 0.0f, 1.0f));
    }
};

}  // namespace

void BuildStarMask() {
    ReleaseStarMask();
    if (!WorkingImageUsable()) return;
    const int32_t W = _ImageWidth, H = _ImageHeight, bpp = _BytesPerPixel;
    // Not cleared here: each block writes its rows, or zeros when a stop leaves them undone, so
    // that the pages are touched first on the threads that fill them.
    uint8_t* const mask = g_starMaskMemory.get(static_cast<size_t>(W) * H);
    if (!mask) return;
    _StarMask = mask;
    // Rows written (or cleared); a failed step leaves the others to be cleared below.
    std::vector<uint8_t> written;

    const StarMaskShape shape = StarMaskShape::Current();

    // Every mask byte depends on its own pixel alone, so the rows are split over threads; each
    // block stops between rows when termination is asked for.
    try {
        written.assign(static_cast<size_t>(H), 0);
        ForRowRanges(H, [&](int first, int end) {
        for (int32_t y = first; y < end; ++y) {
            if (_TerminateRendering.load()) {
                std::memset(mask + static_cast<size_t>(y) * W, 0, static_cast<size_t>(end - y) * W);
                std::fill(written.begin() + y, written.begin() + end, 1);
                break;
            }
            written[static_cast<size_t>(y)] = 1;
            const uint8_t* p = _BackImageData + static_cast<size_t>(y) * W * bpp;
            uint8_t* out = mask + static_cast<size_t>(y) * W;
            for (int32_t x = 0; x < W; ++x, p += bpp) out[x] = shape(p[0], p[1], p[2]);
        }
        });
    } catch (...) {
        // A failed step ends the building; the mask keeps the rows done so far, the others place
        // no stars.
        for (int32_t y = 0; y < H; ++y)
            if (written.size() != static_cast<size_t>(H) || !written[static_cast<size_t>(y)]) std::memset(mask + static_cast<size_t>(y) * W, 0, static_cast<size_t>(W));
    }
}

float StarGridStep() {
    const EffectParams& P = *_CurrentParams;
    const float E = P.effectSize;
    float d = P.starDensity;
    if (d >= 2.0f * E && E >= 15.0f) d -= E;
    if (E < 10.0f) d += 2.0f * E;
    const int32_t side = std::max(_ImageWidth, _ImageHeight);
    if (side > 1000) d += (side - 1000) / 70.0f;
    const float m = (1.0f - d / 100.0f) / 15.0f;
    return m >= 0.005f ? m : 0.005f;
}

namespace {

// Where one sprite lands: its footprint on the image, its colour and the sprite weight of every
// footprint pixel, which depends on the geometry alone.
struct SpritePlacement {
    int32_t x = 0, y = 0;
    float size = 0.0f;
    bool upright = true;
    float c = 1.0f, s = 0.0f;
    int32_t cx = 0, cy = 0;
    float scale = 0.0f;  // value / 255
    float R = 0.0f, G = 0.0f, B = 0.0f;
    int32_t a = 0;  // chromatic offset
    int32_t firstRow = 0, rowEnd = 0, firstColumn = 0, columnEnd = 0;

    bool Covers(int32_t j, int32_t i) const {
        return i >= firstRow && i < rowEnd && j >= firstColumn && j < columnEnd;
    }
    int64_t Pixels() const { return static_cast<int64_t>(rowEnd - firstRow) * (columnEnd - firstColumn); }

    // body(j, k) for the columns from .. to-1 of footprint row i, k being the pixel's weight.
    template <typename Body>
    void ForWeights(int32_t i, int32_t from, int32_t to, const Body& body) const {
        const float t = (i - y) / size;
        for (int32_t j = from; j < to; ++j) {
            const float u = (j - x) / size;
            const float g = upright ? StarSpritePixel(u + cx, t + cy)
                                    : Bilinear(_StarSprite, _StarSpriteWidth, _StarSpriteHeight, c * u + s * t + cx,
                                               -s * u + c * t + cy);
            body(j, scale * g);
        }
    }
};

// False when the sprite draws nothing.
bool PlaceSprite(int32_t x, int32_t y, float size, float angle, float value, float R, float G, float B,
                 SpritePlacement& p) {
    if (!(size > 0.0f) || !_StarSprite || !WorkingImageUsable()) return false;
    const int32_t W = _ImageWidth, H = _ImageHeight;
    const int32_t cx = _StarSpriteWidth / 2, cy = _StarSpriteHeight / 2;
    const float hw = cx * size, hh = cy * size;
    int32_t a = TruncClamped(_CurrentParams->starAberration);
    if (size > 0.25f) a *= 2;

    const bool upright = angle == 0.0f;
    const float c = std::cos(angle), s = std::sin(angle);
    int32_t left, right, top, bottom;
    if (upright) {
        left = TruncClamped(x - hw - 0.5);
        right = TruncClamped(x + hw + 0.5);
        top = TruncClamped(y - hh - 0.5);
        bottom = TruncClamped(y + hh + 0.5);
    } else {
        left = top = INT32_MAX;
        right = bottom = INT32_MIN;
        for (const float dx : {-hw, hw}) {
            for (const float dy : {-hh, hh}) {
                const double shift = (dx > 0.0f && dy > 0.0f) ? 0.5 : -0.5;
                const int32_t px = TruncClamped(x + c * dx - s * dy + shift);
                const int32_t py = TruncClamped(y + s * dx + c * dy + shift);
                left = std::min(left, px);
                right = std::max(right, px);
                top = std::min(top, py);
                bottom = std::max(bottom, py);
            }
        }
    }
    if (right < 1 || bottom < 1 || left >= W || top >= H) return false;

    const int32_t firstRow = std::max(top, 0), rowEnd = std::min(bottom, H - 1);
    const int32_t firstColumn = std::max(left, 0), columnEnd = std::min(right, W - 1);
    if (rowEnd <= firstRow || columnEnd <= firstColumn) return false;
    p = SpritePlacement{x, y, size, upright, c, s, cx, cy, value / 255.0f, R, G, B, a,
                        firstRow, rowEnd, firstColumn, columnEnd};
    return true;
}

// Adds weight k of the colour to the pixel's own three channels.
inline void AddInPlace(uint8_t* p, float k, float R, float G, float B) {
    p[1] = StoreByte(std::min(p[1] + k * G, 255.0f));
    const uint8_t red = StoreByte(std::min(p[0] + k * R, 255.0f));
    const uint8_t blue = StoreByte(std::min(p[2] + k * B, 255.0f));
    p[0] = red;
    p[2] = blue;
}

void DrawSprite(int32_t x, int32_t y, float size, float angle, float value, float R, float G, float B, bool split) {
    SpritePlacement p;
    if (!PlaceSprite(x, y, size, angle, value, R, G, B, p)) return;
    const int32_t W = _ImageWidth, H = _ImageHeight;
    const int32_t a = p.a;
    const int32_t firstRow = p.firstRow, firstColumn = p.firstColumn;
    const int32_t rows = p.rowEnd - firstRow, columns = p.columnEnd - firstColumn;

    // The weights can be computed on several threads; the stores below then run in pixel order.
    static thread_local std::vector<float> weights;
    weights.resize(static_cast<size_t>(rows) * columns);
    float* const weightData = weights.data();  // this thread's buffer, also for the helper threads
    auto weighRows = [&](int32_t from, int32_t to) {
        for (int32_t r = from; r < to; ++r) {
            float* out = weightData + static_cast<size_t>(r) * columns;
            p.ForWeights(firstRow + r, firstColumn, p.columnEnd, [&](int32_t j, float k) { out[j - firstColumn] = k; });
        }
    };
    constexpr int64_t kSplitPixels = 65536;
    if (split && static_cast<int64_t>(rows) * columns >= kSplitPixels)
        cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) { weighRows(range.start, range.end); });
    else
        weighRows(0, rows);

    for (int32_t r = 0; r < rows; ++r) {
        const int32_t i = firstRow + r;
        const float* weight = weightData + static_cast<size_t>(r) * columns;
        for (int32_t col = 0; col < columns; ++col) {
            const float k = weight[col];
            if (!(k > 0.0f)) continue;
            const int32_t j = firstColumn + col;
            uint8_t* px = PixelAt(j, i);
            if (a == 0) {
                AddInPlace(px, k, R, G, B);
                continue;
            }
            px[1] = StoreByte(std::min(px[1] + k * G, 255.0f));
            const uint8_t red = StoreByte(std::min(px[0] + k * R, 255.0f));
            const uint8_t blue = StoreByte(std::min(px[2] + k * B, 255.0f));
            // Chromatic offset: red a columns to the left, blue a rows up; stores outside the image are left out.
            const int64_t redColumn = static_cast<int64_t>(j) - a;
            const int64_t blueRow = static_cast<int64_t>(i) - a;
            if (redColumn >= 0 && redColumn < W) PixelAt(static_cast<int32_t>(redColumn), i)[0] = red;
            if (blueRow >= 0 && blueRow < H) PixelAt(j, static_cast<int32_t>(blueRow))[2] = blue;
        }
    }
    if (weights.capacity() > (size_t{1} << 22)) weights = {};  // keep no outsized buffer
}

// The pixel's first three channels as they stand.
void ReadImagePixel(int32_t x, int32_t y, int32_t rgb[3]) {
    const uint8_t* p = PixelAt(x, y);
    rgb[0] = p[0];
    rgb[1] = p[1];
    rgb[2] = p[2];
}

// The bokeh sprite: the brightest colour under the footprint, read through readPixel(x, y, rgb),
// then draw(x, y, size, angle, value, R, G, B) of the sprite in it.
template <typename ReadPixel, typename Draw>
void BokehSprite(int32_t x, int32_t y, float size, float angle, float value, const ReadPixel& readPixel,
                 const Draw& draw) {
    if (!(size > 0.0f) || !WorkingImageUsable()) return;
    const int32_t W = _ImageWidth, H = _ImageHeight;
    const float hw = (_StarSpriteWidth / 2) * size;
    const float hh = (_StarSpriteHeight / 2) * size;
    const int32_t right = TruncClamped(x + hw + 0.5), bottom = TruncClamped(y + hh + 0.5);
    if (right < 1 || bottom < 1) return;
    const int32_t left = TruncClamped(x - hw - 0.5), top = TruncClamped(y - hh - 0.5);
    if (left >= W || top >= H) return;
    int32_t Rm = 0, Gm = 0, Bm = 0;
    const int32_t rowEnd = std::min(bottom, H - 1), columnEnd = std::min(right, W - 1);
    for (int32_t i = std::max(top, 0); i < rowEnd; i += 10) {
        for (int32_t j = std::max(left, 0); j < columnEnd; j += 10) {
            int32_t rgb[3];
            readPixel(j, i, rgb);
            Rm = std::max(Rm, rgb[0]);
            Gm = std::max(Gm, rgb[1]);
            Bm = std::max(Bm, rgb[2]);
        }
    }
    const int32_t l = (Rm + Gm + Bm) / 3;
    const float lit = value / 255.0f * l;
    draw(x, y, size * (lit + 1.0f) / 1.25f, angle, lit, static_cast<float>(Rm), static_cast<float>(Gm),
         static_cast<float>(Bm));
}

// Sprites placed but not yet stored, stored together: the rows are split over threads and every
// row takes its sprites in placement order, so each pixel meets the same stores in the same order
// as drawing one sprite after the other. Only for sprites without a chromatic offset, whose stores
// stay in the pixel they read. Reads of the image go through the batch, which adds the pending
// sprites to the pixel read; a grid of cells lists, in placement order, the pending sprites
// over each cell, so that a read looks only at those.
class SpriteBatch {
public:
    void Read(int32_t x, int32_t y, int32_t rgb[3]) const {
        const uint8_t* image = PixelAt(x, y);
        uint8_t p[3] = {image[0], image[1], image[2]};
        if (pending_.empty()) {
            rgb[0] = p[0];
            rgb[1] = p[1];
            rgb[2] = p[2];
            return;
        }
        for (const uint32_t n : cells_[CellOf(x, y)]) {
            const SpritePlacement& s = pending_[n];
            if (!s.Covers(x, y)) continue;
            s.ForWeights(y, x, x + 1, [&](int32_t, float k) {
                if (k > 0.0f) AddInPlace(p, k, s.R, s.G, s.B);
            });
        }
        rgb[0] = p[0];
        rgb[1] = p[1];
        rgb[2] = p[2];
    }

    void Add(const SpritePlacement& s) {
        if (cells_.empty()) {
            columnCells_ = (_ImageWidth + kCell - 1) / kCell;
            cells_.resize(static_cast<size_t>(columnCells_) * ((_ImageHeight + kCell - 1) / kCell));
        }
        const uint32_t n = static_cast<uint32_t>(pending_.size());
        pending_.push_back(s);
        pixels_ += s.Pixels();
        for (int32_t cy = s.firstRow / kCell; cy <= (s.rowEnd - 1) / kCell; ++cy) {
            for (int32_t cx = s.firstColumn / kCell; cx <= (s.columnEnd - 1) / kCell; ++cx) {
                std::vector<uint32_t>& cell = cells_[static_cast<size_t>(cy) * columnCells_ + cx];
                if (cell.empty()) usedCells_.push_back(static_cast<uint32_t>(&cell - cells_.data()));
                cell.push_back(n);
            }
        }
        if (pending_.size() >= kMostPending || pixels_ >= kMostPixels) Flush();
    }

    void Flush() {
        if (pending_.empty()) return;
        int32_t top = INT32_MAX, bottom = INT32_MIN;
        for (const SpritePlacement& s : pending_) {
            top = std::min(top, s.firstRow);
            bottom = std::max(bottom, s.rowEnd);
        }
        // The sprite columns of the upright sprites, found once here rather than by every block of rows.
        columnStarts_.clear();
        spriteColumns_.clear();
        for (const SpritePlacement& s : pending_) {
            columnStarts_.push_back(spriteColumns_.size());
            if (s.upright) AppendSpriteColumns(s, spriteColumns_);
        }
        auto storeRows = [&](int32_t first, int32_t end) {
            for (size_t n = 0; n < pending_.size(); ++n) {
                const SpritePlacement& s = pending_[n];
                const int32_t to = std::min(s.rowEnd, end);
                if (s.upright) {
                    StoreUpright(s, spriteColumns_.data() + columnStarts_[n], std::max(s.firstRow, first), to);
                    continue;
                }
                for (int32_t i = std::max(s.firstRow, first); i < to; ++i) {
                    s.ForWeights(i, s.firstColumn, s.columnEnd, [&](int32_t j, float k) {
                        if (k > 0.0f) AddInPlace(PixelAt(j, i), k, s.R, s.G, s.B);
                    });
                }
            }
        };
        if (pixels_ < kSplitPixels)
            storeRows(top, bottom);
        else
            ForRowRanges(bottom - top, [&](int first, int end) { storeRows(top + first, top + end); });
        pending_.clear();
        pixels_ = 0;
        for (const uint32_t c : usedCells_) cells_[c].clear();
        usedCells_.clear();
    }

private:
    size_t CellOf(int32_t x, int32_t y) const {
        return static_cast<size_t>(y / kCell) * columnCells_ + static_cast<size_t>(x / kCell);
    }

    // The sprite column of every footprint column of an upright sprite as ForWeights finds it,
    // -1 where it lies outside the sprite.
    static void AppendSpriteColumns(const SpritePlacement& s, std::vector<int32_t>& columns) {
        for (int32_t j = s.firstColumn; j < s.columnEnd; ++j) {
            const float u = (j - s.x) / s.size;
            const float fx = u + s.cx;
            columns.push_back(fx > -1.0f && fx < _StarSpriteWidth ? static_cast<int32_t>(fx) : -1);
        }
    }

    // The stores of an upright sprite in rows from .. to-1, as ForWeights weighs them, its sprite
    // columns given and the sprite row of every row found once.
    static void StoreUpright(const SpritePlacement& s, const int32_t* spriteColumns, int32_t from, int32_t to) {
        const size_t columns = static_cast<size_t>(s.columnEnd - s.firstColumn);
        for (int32_t i = from; i < to; ++i) {
            const float t = (i - s.y) / s.size;
            const float fy = t + s.cy;
            if (!(fy > -1.0f && fy < _StarSpriteHeight)) continue;  // every weight of the row is 0
            const uint8_t* spriteRow = _StarSprite + static_cast<size_t>(static_cast<int32_t>(fy)) * _StarSpriteWidth;
            uint8_t* p = PixelAt(s.firstColumn, i);
            for (size_t col = 0; col < columns; ++col, p += _BytesPerPixel) {
                const int32_t ix = spriteColumns[col];
                if (ix < 0) continue;
                const float k = s.scale * spriteRow[ix];
                if (k > 0.0f) AddInPlace(p, k, s.R, s.G, s.B);
            }
        }
    }

    // Bounds on the sprites and pixels a store pass takes at once.
    static constexpr size_t kMostPending = 1024;
    static constexpr int64_t kMostPixels = int64_t{1} << 24;
    static constexpr int64_t kSplitPixels = 16384;
    static constexpr int32_t kCell = 64;  // pixels on a side of a grid cell
    std::vector<SpritePlacement> pending_;
    std::vector<std::vector<uint32_t>> cells_;  // row-major, columnCells_ a row
    std::vector<uint32_t> usedCells_;           // the cells that list a pending sprite
    int32_t columnCells_ = 0;
    std::vector<size_t> columnStarts_;    // each pending sprite's first entry in spriteColumns_
    std::vector<int32_t> spriteColumns_;  // the upright sprites' sprite columns
    int64_t pixels_ = 0;
};

}  // namespace

void DrawBokehSprite(int32_t x, int32_t y, float size, float angle, float value) {
    BokehSprite(x, y, size, angle, value, ReadImagePixel, DrawStarSprite);
}

void DrawStarSprite(int32_t x, int32_t y, float size, float angle, float value, float R, float G, float B) {
    DrawSprite(x, y, size, angle, value, R, G, B, true);
}

void DrawStarSpriteOneThread(int32_t x, int32_t y, float size, float angle, float value, float R, float G, float B) {
    DrawSprite(x, y, size, angle, value, R, G, B, false);
}

void DrawStars() {
    const EffectParams& P = *_CurrentParams;
    if (P.starType == STAR_NONE || _TerminateRendering.load()) return;
    if (!WorkingImageUsable()) return;
    // The fast form weighs only the pixels that stars fall on, and before any star is drawn, as
    // the mask would have them; the plain form builds the whole mask first.
    const bool planned = _UseFastKernels.load();
    if (!planned) BuildStarMask();
    LoadStarSprite();
    if ((!planned && !_StarMask) || !_StarSprite || _TerminateRendering.load()) {
        ReleaseStarBuffers();
        return;
    }
    const StarMaskShape maskShape = StarMaskShape::Current();
    const int32_t W = _ImageWidth, H = _ImageHeight;
    const float m = StarGridStep();
    const float E = P.effectSize;

    float o = P.starValues / 100.0f;
    if (E < 10.0f) o *= 0.5f;
    const float b = _MeanBrightness.load() / 255.0f;
    if (b < 0.35f)
        o = o * 3.0f * (1.35f - b);
    else if (b > 0.55f)
        o = o / (1.0f + 3.0f * (b - 0.35f));

    const float sizeBase = E / 10.0f * std::max(W / 1000, 1);
    const float tR = std::min(P.starColor[0] / 255.0f, 1.0f);
    const float tG = std::min(P.starColor[1] / 255.0f, 1.0f);
    const float tB = std::min(P.starColor[2] / 255.0f, 1.0f);
    const bool tinted = tR < 1.0f || tG < 1.0f || tB < 1.0f;

    // The fast form places the sprites of a grid row first and stores them together (see
    // SpriteBatch); the plain form draws each sprite as it is placed.
    const bool batched = _UseFastKernels.load() && TruncClamped(P.starAberration) == 0;
    SpriteBatch batch;
    auto readPixel = [&](int32_t x, int32_t y, int32_t rgb[3]) {
        if (batched)
            batch.Read(x, y, rgb);
        else
            ReadImagePixel(x, y, rgb);
    };
    auto drawSprite = [&](int32_t x, int32_t y, float size, float angle, float value, float R, float G, float B) {
        SpritePlacement placement;
        if (!batched)
            DrawStarSprite(x, y, size, angle, value, R, G, B);
        else if (PlaceSprite(x, y, size, angle, value, R, G, B, placement))
            batch.Add(placement);
    };

    // A cell's star as its random numbers place it: all of them are drawn here, in their order.
    struct Star {
        int32_t x, y;
        float size, value, angle;
        int colourRandom[3];
    };
    auto placeStar = [&](float X, float Y, Star& star) {
        const int r1 = std::rand();
        const int r2 = std::rand();
        float jx = 0.0f, jy = 0.0f;
        if (P.starPlaceJitter != 0.0f) {
            const float p = P.starPlaceJitter / 100.0f;
            const int r3 = std::rand();
            const int r4 = std::rand();
            jx = p * (0.5f - (r3 % 1000) / 1000.0f);
            jy = p * (0.5f - (r4 % 1000) / 1000.0f);
        }
        const float fx = (m * ((r1 % 1000) / 2000.0f + 0.5f) + X + jx) * W;
        if (!(fx > -1.0f && fx < W)) return false;
        const float fy = (m * ((r2 % 1000) / 2000.0f + 0.5f) + Y + jy) * H;
        if (!(fy > -1.0f && fy < H)) return false;
        const int32_t x = static_cast<int32_t>(fx), y = static_cast<int32_t>(fy);
        uint8_t w;
        if (planned) {
            const uint8_t* pixel = PixelAt(x, y);
            w = maskShape(pixel[0], pixel[1], pixel[2]);
        } else {
            w = _StarMask[static_cast<size_t>(y) * W + x];
        }
        if (w == 0) return false;
        const float s = std::min(w / 510.0f + 0.25f, 1.0f);

        float size = P.starSizes / 100.0f * s;
        if (P.sizesJitter != 0.0f) size *= 1.0f + ((std::rand() % 1000) - 500) / 1500.0f * P.sizesJitter / 100.0f;
        float value = o * s;
        if (P.valuesJitter != 0.0f) value *= 1.0f + ((std::rand() % 2000) - 1000) / 2500.0f * P.valuesJitter / 100.0f;
        float angle = P.starAngles / 100.0f;
        if (P.anglesJitter != 0.0f) angle += ((std::rand() % 2000) - 1000) / 1000.0f * P.anglesJitter / 100.0f;
        if (P.colorJitter != 0.0f)
            for (int& r : star.colourRandom) r = std::rand();
        star.x = x;
        star.y = y;
        star.size = size;
        star.value = value;
        star.angle = angle;
        return true;
    };

    auto drawStar = [&](const Star& star) {
        const int32_t x = star.x, y = star.y;
        int32_t rgb[3];
        readPixel(x, y, rgb);
        if (tinted) {
            rgb[0] = static_cast<int32_t>(tR * rgb[0]);
            rgb[1] = static_cast<int32_t>(tG * rgb[1]);
            rgb[2] = static_cast<int32_t>(tB * rgb[2]);
        }
        if (P.colorJitter != 0.0f) {
            const float q = P.colorJitter / 100.0f;
            for (int c = 0; c < 3; ++c) {
                const float shifted = rgb[c] + ((star.colourRandom[c] % 2000) - 700) * 255.0f / 1000.0f * q;
                rgb[c] = std::clamp(TruncClamped(shifted), 0, 255);
            }
        }
        const float drawnSize = std::clamp(sizeBase * star.size, 0.0f, 1.0f);
        const float drawnValue = std::clamp(star.value, 0.0f, 10.0f);
        if (P.starType < 6)
            drawSprite(x, y, drawnSize, star.angle, drawnValue, rgb[0], rgb[1], rgb[2]);
        else
            BokehSprite(x, y, drawnSize, star.angle, drawnValue, readPixel, drawSprite);
    };

    // The fast form places every row's stars first, on the untouched background, then draws them
    // row by row; the plain form draws each star as it is placed.
    std::vector<Star> stars;
    std::vector<size_t> rowEnds;
    float Y = 0.0f;
    float X = 1.0f;
    while (Y < 1.0f) {
        X = (1.0f - X) / 2.0f;
        while (X < 1.0f) {
            Star star;
            if (placeStar(X, Y, star)) {
                if (planned)
                    stars.push_back(star);
                else
                    drawStar(star);
            }
            X += m;
        }
        if (planned) {
            rowEnds.push_back(stars.size());
        } else {
            batch.Flush();
        }
        if (_TerminateRendering.load()) break;
        Y += m;
    }
    // The stores wait in the batch until it is full, so that a store pass has many sprites to
    // split over the threads; a stop between rows stores those of the rows drawn.
    size_t next = 0;
    for (const size_t rowEnd : rowEnds) {
        for (; next < rowEnd; ++next) drawStar(stars[next]);
        if (_TerminateRendering.load()) break;
    }
    batch.Flush();
    ReleaseStarBuffers();
}
