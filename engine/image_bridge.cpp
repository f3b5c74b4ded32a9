#include "engine/image_bridge.h"

#include "engine/image_memory.h"
#include "engine/instruction_sets.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"

#include <QImage>
#include <QPainter>
#include <QSysInfo>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <opencv2/core/utility.hpp>

#include <cstring>
#include <functional>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

std::atomic<float> _MeanBrightness{0.0f};

namespace {

// Reads pixel x of a bitmap row in format F as the colour that drawing it over opaque black
// gives. False for a pixel the drawing would blend (straight alpha below 255).
template <QImage::Format F>
inline bool ReadDrawnPixel(const uchar* row, int x, uint8_t& r, uint8_t& g, uint8_t& b) {
    if constexpr (F == QImage::Format_RGBA8888_Premultiplied || F == QImage::Format_RGBX8888 ||
                  F == QImage::Format_RGBA8888) {
        const uchar* p = row + 4 * x;
        r = p[0];
        g = p[1];
        b = p[2];
        return F != QImage::Format_RGBA8888 || p[3] == 255;
    } else if constexpr (F == QImage::Format_ARGB32_Premultiplied || F == QImage::Format_RGB32 ||
                         F == QImage::Format_ARGB32) {
        const QRgb v = reinterpret_cast<const QRgb*>(row)[x];
        r = static_cast<uint8_t>(qRed(v));
        g = static_cast<uint8_t>(qGreen(v));
        b = static_cast<uint8_t>(qBlue(v));
        return F != QImage::Format_ARGB32 || qAlpha(v) == 255;
    } else if constexpr (F == QImage::Format_RGB888) {
        const uchar* p = row + 3 * x;
        r = p[0];
        g = p[1];
        b = p[2];
        return true;
    } else {
        static_assert(F == QImage::Format_Grayscale8);
        r = g = b = row[x];
        return true;
    }
}

// A 4-byte pixel of bytes red, green, blue, fourth read as one word: where its bytes lie.
constexpr bool kLittleEndian = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
constexpr uint32_t kFourthByte = kLittleEndian ? 0xFF000000u : 0x000000FFu;
constexpr int kFirstByteShift = kLittleEndian ? 0 : 24;

// The pixels of a row of 4-byte pixels in red, green, blue order with the fourth byte 255, as
// whole words (a loop the compiler vectorises). False when some pixel's fourth byte is below 255.
bool CopyRowOpaque(const uint32_t* s, uint32_t* d, int n) {
    uint32_t all = kFourthByte;
    for (int x = 0; x < n; ++x) {
        d[x] = s[x] | kFourthByte;
        all &= s[x];
    }
    return (all & kFourthByte) == kFourthByte;
}

// The same for the red bytes alone.
bool FirstBytesOfRow(const uint32_t* s, uint8_t* d, int n) {
    uint32_t all = kFourthByte;
    for (int x = 0; x < n; ++x) {
        d[x] = static_cast<uint8_t>(s[x] >> kFirstByteShift);
        all &= s[x];
    }
    return (all & kFourthByte) == kFourthByte;
}

// Formats whose 4-byte pixels are red, green, blue and a fourth byte, in memory order.
constexpr bool RedFirstWords(QImage::Format format) {
    return format == QImage::Format_RGBA8888_Premultiplied || format == QImage::Format_RGBX8888 ||
           format == QImage::Format_RGBA8888;
}

// Called with each row index once the row is in out (and copy).
using RowDone = std::function<void(int row)>;

// Writes the drawn colours of the bitmap's rows into out (4 bytes red, green, blue, 255 per
// pixel, or the red byte alone for a plane), rows split over threads, and each row into copy as
// well when it is given (a matrix like out), while the row is still in the cache, where rowDone
// (when given) takes it up too. False when some pixel would be blended, so that only the drawing
// gives its value. sameBytes (when given) tells whether out's 4-byte pixels are the bitmap's own.
template <QImage::Format F>
bool ConvertRows(const QImage& bitmap, cv::Mat& out, cv::Mat* copy, const RowDone& rowDone, bool* sameBytes) {
    constexpr bool redFirstWords = RedFirstWords(F);
    std::atomic<bool> blended{false};
    std::atomic<bool> translucent{false};
    const bool plane = out.channels() == 1;
    const size_t rowBytes = static_cast<size_t>(out.cols) * out.elemSize();
    ForRowRanges(out.rows, [&](int first, int end) {
        for (int y = first; y < end && !blended.load(std::memory_order_relaxed); ++y) {
            const uchar* row = bitmap.constScanLine(y);
            uint8_t* d = out.ptr<uint8_t>(y);
            bool exact = true;
            if constexpr (redFirstWords) {
                constexpr bool straightAlpha = F == QImage::Format_RGBA8888;
                const uint32_t* s = reinterpret_cast<const uint32_t*>(row);
                const bool opaque = plane ? FirstBytesOfRow(s, d, out.cols)
                                          : CopyRowOpaque(s, reinterpret_cast<uint32_t*>(d), out.cols);
                exact = opaque || !straightAlpha;
                if (!opaque) translucent.store(true, std::memory_order_relaxed);
            } else {
                for (int x = 0; x < out.cols; ++x) {
                    uint8_t r, g, b;
                    exact = ReadDrawnPixel<F>(row, x, r, g, b) && exact;
                    if (plane) {
                        d[x] = r;
                    } else {
                        uint8_t* p = d + 4 * x;
                        p[0] = r;
                        p[1] = g;
                        p[2] = b;
                        p[3] = 255;
                    }
                }
            }
            if (!exact) blended.store(true, std::memory_order_relaxed);
            if (copy) std::memcpy(copy->ptr<uint8_t>(y), d, rowBytes);
            if (rowDone) rowDone(y);
        }
    });
    if (sameBytes) *sameBytes = redFirstWords && !plane && !translucent.load();
    return !blended.load();
}

// The fast road of the bridge: a bitmap drawn at its own pixel size gives its own colours, so
// they are copied instead of drawn. False when the road does not apply.
bool CopyDrawnPixels(const PlatformImage& image, const QImage& upright, cv::Mat& out, cv::Mat* copy = nullptr,
                     const RowDone& rowDone = nullptr, bool* sameBytes = nullptr) {
    if (sameBytes) *sameBytes = false;
    if (upright.width() != out.cols || upright.height() != out.rows || image.width() != out.cols ||
        image.height() != out.rows)
        return false;
    switch (upright.format()) {
    case QImage::Format_RGBA8888_Premultiplied: return ConvertRows<QImage::Format_RGBA8888_Premultiplied>(upright, out, copy, rowDone, sameBytes);
    case QImage::Format_RGBX8888: return ConvertRows<QImage::Format_RGBX8888>(upright, out, copy, rowDone, sameBytes);
    case QImage::Format_RGBA8888: return ConvertRows<QImage::Format_RGBA8888>(upright, out, copy, rowDone, sameBytes);
    case QImage::Format_ARGB32_Premultiplied: return ConvertRows<QImage::Format_ARGB32_Premultiplied>(upright, out, copy, rowDone, sameBytes);
    case QImage::Format_RGB32: return ConvertRows<QImage::Format_RGB32>(upright, out, copy, rowDone, sameBytes);
    case QImage::Format_ARGB32: return ConvertRows<QImage::Format_ARGB32>(upright, out, copy, rowDone, sameBytes);
    case QImage::Format_RGB888: return ConvertRows<QImage::Format_RGB888>(upright, out, copy, rowDone, sameBytes);
    case QImage::Format_Grayscale8: return ConvertRows<QImage::Format_Grayscale8>(upright, out, copy, rowDone, sameBytes);
    default: return false;
    }
}

cv::Size MatSizeOf(const PlatformImage& image) {
    if (image.isNull()) return {};
    const int cols = static_cast<int>(image.width());
    const int rows = static_cast<int>(image.height());
    if (cols <= 0 || rows <= 0) return {};
    return {cols, rows};
}

// Frees the matrix that an adopted image's pixels belong to.
void ReleaseAdoptedMat(void* mat) { delete static_cast<cv::Mat*>(mat); }

// The allocator of matrices over a bitmap's own pixels: the matrix keeps (a shallow copy of) the
// bitmap, and so its pixels, alive while it or any copy of it lives.
class BitmapHolder final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int, const int*, int, void*, size_t*, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return nullptr;
    }
    bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        delete static_cast<QImage*>(u->userdata);
        u->userdata = nullptr;
        delete u;
    }
};

// A CV_8UC4 matrix over the pixels of a 4-byte bitmap, without a copy; not to be written.
cv::Mat MatOverBitmap(const QImage& bitmap) {
    static const BitmapHolder holder;
    auto* kept = new QImage(bitmap);
    auto* u = new cv::UMatData(&holder);
    u->data = u->origdata = const_cast<uchar*>(kept->constBits());
    u->size = static_cast<size_t>(kept->sizeInBytes());
    u->userdata = kept;
    u->refcount = 1;
    cv::Mat mat(kept->height(), kept->width(), CV_8UC4, u->data, static_cast<size_t>(kept->bytesPerLine()));
    mat.u = u;
    return mat;
}

}  // namespace

cv::Mat MatFromUIImageDrawn(const PlatformImage& image) {
    const cv::Size size = MatSizeOf(image);
    if (size.empty()) return cv::Mat();
    cv::Mat mat = NewImageMat(size.height, size.width, CV_8UC4);
    mat.setTo(cv::Scalar(0, 0, 0, 255));
    {
        QImage context(mat.data, size.width, size.height, static_cast<qsizetype>(mat.step[0]), QImage::Format_RGBX8888);
        QPainter painter(&context);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(QRectF(0, 0, image.width(), image.height()), image.uprightBitmap());
    }
    // The fourth byte carries no colour; results come out opaque.
    ForRowRanges(mat.rows, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            uint8_t* p = mat.ptr<uint8_t>(y);
            for (int x = 0; x < mat.cols; ++x) p[4 * x + 3] = 255;
        }
    });
    return mat;
}

cv::Mat MatFromUIImage(const PlatformImage& image) {
    const cv::Size size = MatSizeOf(image);
    if (size.empty()) return cv::Mat();
    cv::Mat mat = NewImageMat(size.height, size.width, CV_8UC4);
    if (CopyDrawnPixels(image, image.uprightBitmap(), mat)) return mat;
    return MatFromUIImageDrawn(image);
}

cv::Mat MatAndCopyFromUIImage(const PlatformImage& image, cv::Mat& copy, bool shareable,
                              const CopyRowDone& copyRowDone) {
    const cv::Size size = MatSizeOf(image);
    if (size.empty()) {
        copy = cv::Mat();
        return cv::Mat();
    }
    cv::Mat mat = NewImageMat(size.height, size.width, CV_8UC4);
    const QImage upright = image.uprightBitmap();
    if (shareable && !copyRowDone && RedFirstWords(upright.format())) {
        bool sameBytes = false;
        if (CopyDrawnPixels(image, upright, mat, nullptr, nullptr, &sameBytes)) {
            copy = sameBytes ? MatOverBitmap(upright) : CopyImageMat(mat);
            return mat;
        }
    } else {
        copy = NewImageMat(size.height, size.width, CV_8UC4);
        RowDone rowDone;
        if (copyRowDone) rowDone = [&](int row) { copyRowDone(copy, row); };
        if (CopyDrawnPixels(image, upright, mat, &copy, rowDone)) return mat;
    }
    copy.release();
    mat = MatFromUIImageDrawn(image);
    copy = CopyImageMat(mat);
    if (copyRowDone)
        ForRowRanges(copy.rows, [&](int first, int end) {
            for (int y = first; y < end; ++y) copyRowDone(copy, y);
        });
    return mat;
}

void FillAndCopyFromUIImageBlended(const PlatformImage& image, const cv::Mat& mask, cv::Mat& mat, cv::Mat& copy,
                                   bool shareable) {
    const QImage upright = image.uprightBitmap();
    const bool share = shareable && RedFirstWords(upright.format()) && upright.width() == mat.cols &&
                       upright.height() == mat.rows;
    const auto fitCopy = [&] {
        if (copy.size() != mat.size() || copy.type() != CV_8UC4) copy = NewImageMat(mat.rows, mat.cols, CV_8UC4);
    };
    if (share) {
        // The rows are blended with the bitmap's own, whose colours are the copy's wherever the
        // conversion is exact.
        const cv::Mat pixels = MatOverBitmap(upright);
        bool sameBytes = false;
        if (BlendFits(mat, pixels, mask) &&
            CopyDrawnPixels(image, upright, mat, nullptr,
                            [&](int row) { BlendRowsByMask(mat, pixels, mask, row, row + 1); }, &sameBytes)) {
            if (sameBytes) {
                copy = pixels;
            } else {
                fitCopy();
                CopyDrawnPixels(image, upright, copy);
            }
            return;
        }
    }
    fitCopy();
    // A shared road that failed would fail again here for the same reason: straight to the drawing.
    if (!share && BlendFits(mat, copy, mask) &&
        CopyDrawnPixels(image, upright, mat, &copy, [&](int row) { BlendRowsByMask(mat, copy, mask, row, row + 1); }))
        return;
    MatFromUIImageDrawn(image).copyTo(mat);
    CopyImageRows(mat, copy);
    BlendByMask(mat, copy, mask);
}

cv::Mat FirstPlaneFromUIImage(const PlatformImage& image) {
    const cv::Size size = MatSizeOf(image);
    if (size.empty()) return cv::Mat();
    cv::Mat plane = NewImageMat(size.height, size.width, CV_8UC1);
    if (CopyDrawnPixels(image, image.uprightBitmap(), plane)) return plane;
    const cv::Mat drawn = MatFromUIImageDrawn(image);
    cv::extractChannel(drawn, plane, 0);
    return plane;
}

cv::Mat FirstPlaneAndCopyFromUIImage(const PlatformImage& image, cv::Mat& copy) {
    const cv::Size size = MatSizeOf(image);
    copy = cv::Mat();
    if (size.empty()) return cv::Mat();
    cv::Mat plane = NewImageMat(size.height, size.width, CV_8UC1);
    copy = NewImageMat(size.height, size.width, CV_8UC1);
    if (CopyDrawnPixels(image, image.uprightBitmap(), plane, &copy)) return plane;
    const cv::Mat drawn = MatFromUIImageDrawn(image);
    cv::extractChannel(drawn, plane, 0);
    CopyImageRows(plane, copy);
    return plane;
}

PlatformImage UIImageAdoptingMat(cv::Mat mat) {
    if (mat.empty() || !mat.data || mat.depth() != CV_8U || mat.dims != 2) return PlatformImage();
    if (mat.channels() != 4) return UIImageFromMat(mat);
    // The image keeps the matrix (and so its pixels) alive until its last copy is gone.
    auto* owner = new cv::Mat(std::move(mat));
    QImage bitmap(owner->data, owner->cols, owner->rows, static_cast<qsizetype>(owner->step[0]),
                  QImage::Format_RGBA8888, ReleaseAdoptedMat, owner);
    if (bitmap.isNull()) {
        delete owner;
        return PlatformImage();
    }
    return PlatformImage(std::move(bitmap), 1.0);
}

PlatformImage UIImageFromMat(const cv::Mat& mat) {
    if (mat.empty() || !mat.data || mat.depth() != CV_8U) return PlatformImage();
    if (mat.channels() == 4 && mat.dims == 2) return UIImageAdoptingMat(CopyImageMat(mat));
    QImage::Format format;
    if (mat.channels() == 3)
        format = QImage::Format_RGB888;
    else
        return PlatformImage();
    const size_t step = mat.step[0] ? mat.step[0] : mat.elemSize() * static_cast<size_t>(mat.cols);
    QImage view(mat.data, mat.cols, mat.rows, static_cast<qsizetype>(step), format);
    QImage copy = view.copy();
    if (copy.isNull()) return PlatformImage();
    return PlatformImage(std::move(copy), 1.0);
}

std::optional<std::string> BundleResourcePath(const std::string& name, const std::string& type) {
    auto path = platform::Bundle::PathForResource(name, type);
    if (!path) platform::WarnF("Couldn't find '%s.%s' in bundle.", name.c_str(), type.c_str());
    return path;
}

void CalcMeanBrightness(const cv::Mat& P) {
    auto fail = [](const char* text) {
        if (!platform::TraceOn()) return;
        std::printf("%s\n", text);
        std::fflush(stdout);
    };
    if (P.empty()) return fail("CalcStar err. img is empty!");
    if (!P.data) return fail("Calc Stat Err, !img.data");
    if (P.rows <= 0 || P.cols <= 0) return fail("CalcStar err! h or h = 0!");
    if (P.elemSize() <= 2) return fail("CalcStar err! colors <3!");
    const size_t e = P.elemSize();
    const size_t total = static_cast<size_t>(P.rows) * static_cast<size_t>(P.cols) * e;
    const size_t stride = 11 * e;
    const cv::Mat continuous = P.isContinuous() ? P : P.clone();
    const uint8_t* data = continuous.data;
    double mean = 0.0;
    size_t k = 0;
    for (size_t offset = 0; offset < total; offset += stride) {
        const uint8_t* p = data + offset;
        const float v = static_cast<float>(p[0] + p[1] + p[2]) / 3.0f;
        ++k;
        mean = (mean * static_cast<double>(k - 1) + static_cast<double>(v)) / static_cast<double>(k);
    }
    _MeanBrightness = static_cast<float>(mean);
}
