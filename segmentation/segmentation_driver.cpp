/*
 * Turns detected boxes into a subject mask. SegmentByGrabCut resets OpenCV's generator and the
 * shared GrabCutManager and shrinks the photo to at most 500 pixels a side. It then posterizes the
 * photo and runs two rectangle-mode GrabCut iterations per box of _Detections, scaled by the same
 * factor. Each box's labels are folded into one result by a per-pixel minimum of the first byte,
 * and the result is scaled back to the photo's size. The remaining functions set or draw the
 * shared box list and reshape single-channel masks in place.
 */
#include "segmentation/segmentation_driver.h"

#include "engine/image_bridge.h"
#include "segmentation/grabcut_manager.h"
#include "platform/foundation/log.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// Prints only when tracing is on; it returns void, so the checks below can end with return
// Say(...).
void Say(const char* text) {
    if (!platform::TraceOn()) return;
    std::printf("%s\n", text);
    std::fflush(stdout);
}

inline uint8_t ClampToByte(float f) {
    f = std::clamp(f, 0.0f, 255.0f);
    return static_cast<uint8_t>(static_cast<int>(f));
}

}  // namespace

cv::Mat SegmentByGrabCut(cv::Mat image) {
    // GrabCut seeds its colour clusters from OpenCV's generator of this thread: one state at the
    // start of every photo, so a photo masks the same whatever was masked before it.
    cv::theRNG() = cv::RNG();
    _GrabCutManager = std::make_shared<GrabCutManager>();
    _GrabCutManager->resetManager();
    const int rows = image.rows, cols = image.cols;
    float s = 1.0f;
    const bool scaled = cols > 500 || rows > 500;
    if (scaled) {
        // E.g. a 1000 x 750 photo gives s 0.5 and 500 x 375 pixels.
        s = 500.0f / static_cast<float>(std::max(rows, cols));
        // Into the argument's own header: the caller's pixels stay as they were. A side that
        // the factor would round to nothing keeps one pixel.
        const cv::Size scaled(cvRound(cols * double(s)), cvRound(rows * double(s)));
        const cv::Size target = scaled.width > 0 && scaled.height > 0
                                    ? cv::Size()
                                    : cv::Size(std::max(scaled.width, 1), std::max(scaled.height, 1));
        cv::resize(image, image, target, double(s), double(s), cv::INTER_CUBIC);
    }
    // Without scaling, image still shares the caller's pixels, so the posterizing writes into
    // them.
    ContrastPosterize(image, 10, 2.5f);
    cv::Mat result = GrabCutBoxes(_Detections, image, s);
    if (scaled && !result.empty()) cv::resize(result, result, cv::Size(cols, rows), 0, 0, cv::INTER_CUBIC);
    return result;
}

cv::Mat GrabCutBoxes(const std::vector<Detection>& list, cv::Mat image, float s) {
    if (image.empty() || image.channels() < 3) return cv::Mat();
    if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_RGBA2RGB);
    // boxMask's first byte is 0 only for GC_BGD and GC_PR_FGD, and the minimum keeps a 0 once any
    // box wrote it. So the first byte ends 0 where some box gave a pixel such a label and 255
    // elsewhere; the other two bytes stay 0.
    cv::Mat result(image.rows, image.cols, CV_8UC3, cv::Scalar(255, 0, 0));
    for (const Detection& box : list) {
        if (_GrabCutManager) _GrabCutManager->resetManager();
        // Boxes are in the photo's pixels; each product with s is truncated, e.g. x 301 at s 0.5
        // gives 150.
        const cv::Rect scaledBox(static_cast<int>(static_cast<float>(box.rect.x) * s),
                                 static_cast<int>(static_cast<float>(box.rect.y) * s),
                                 static_cast<int>(static_cast<float>(box.rect.width) * s),
                                 static_cast<int>(static_cast<float>(box.rect.height) * s));
        cv::Mat boxMask;
        if (_GrabCutManager) {
            _GrabCutManager->doGrabCutCV(image, scaledBox, 2, false);
            boxMask = _GrabCutManager->maskImageToMatrix(cv::Size(image.cols, image.rows));
        }
        // Without a manager boxMask is empty, and MinCombineInRect returns after a trace message,
        // leaving result unchanged.
        MinCombineInRect(boxMask, result, scaledBox);
    }
    return result;
}

void SetSingleBox(float x, float y, float width, float height) {
    _Detections.clear();
    Detection box;
    box.confidence = 0.0f;
    box.classId = 0;
    box.rect = cv::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height));
    _Detections.push_back(box);
}

// image is a header on the caller's data, so the lines are drawn into the caller's pixels;
// DrawBoxesOnImage copies first to avoid that.
cv::Mat DrawBoxes(cv::Mat image, std::vector<Detection> list, const cv::Scalar& color) {
    if (image.empty()) return image;
    for (const Detection& box : list) cv::rectangle(image, box.rect, color, 2, cv::LINE_8, 0);
    return image;
}

platform::PlatformImage DrawBoxesOnImage(cv::Mat image) {
    cv::Mat copy;
    image.copyTo(copy);
    // The lines are drawn opaque: with 0 in the fourth byte the bridge would make them invisible.
    DrawBoxes(copy, _Detections, cv::Scalar(0, 255, 0, 255));
    return UIImageFromMat(copy);
}

platform::PlatformImage DrawBoxesOnGrayImage(const platform::PlatformImage& image) {
    cv::Mat m = MatFromUIImage(image);
    if (m.empty()) return {};
    cv::Mat grey;
    // Grey and back to three channels, so the green boxes stand out on a grey picture; the
    // source's alpha is dropped.
    cv::cvtColor(m, grey, cv::COLOR_RGB2GRAY);
    cv::cvtColor(grey, m, cv::COLOR_GRAY2RGB);
    DrawBoxes(m, _Detections, cv::Scalar(0, 255, 0));
    return UIImageFromMat(m);
}

void ContrastPosterize(cv::Mat image, int32_t levels, float contrast) {
    if (image.dims == 0 || image.empty() || image.elemSize() < 3) {
        Say("planes < 3!");
        return;
    }
    if (static_cast<size_t>(image.rows) * static_cast<size_t>(image.cols) * image.elemSize() < 1) return;
    const size_t e = image.elemSize();
    for (int y = 0; y < image.rows; ++y) {
        uint8_t* p = image.ptr<uint8_t>(y);
        for (int x = 0; x < image.cols; ++x, p += e) {
            // Only the first three bytes of a pixel change. With contrast 2.5 and levels 10, 150
            // gives 184.5, truncated to 184 and floored to 180; 100 gives 59.5, 59 and 50.
            for (int c = 0; c < 3; ++c) {
                float f = std::fmaf(static_cast<float>(p[c]) - 127.0f, contrast, 127.0f);
                f = std::clamp(f, 0.0f, 255.0f);
                int v = static_cast<int>(f);
                if (levels >= 2) v = (v / levels) * levels;
                p[c] = static_cast<uint8_t>(v);
            }
        }
    }
}

void MinCombineInRect(const cv::Mat& source, cv::Mat destination, const cv::Rect& rect) {
    const int cols = source.cols, rows = source.rows;
    if (cols < 1 || rows < 1 || !source.data || !destination.data) return Say("width or height <=0!!!");
    // Both matrices are walked with the source's steps, so they must be laid out alike.
    if (destination.cols != cols || destination.rows != rows || destination.elemSize() != source.elemSize() ||
        destination.step[0] != source.step[0])
        return Say("width or height mismatch!!!");
    // The end is x0 plus the width, so a box starting left of 0 keeps its full width counted from
    // column 0. Only the first byte of each element is combined.
    const int x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
    if (x0 >= cols || y0 >= rows) return Say("X1 or Y1 too big");
    const int x1 = std::min(x0 + rect.width, cols), y1 = std::min(y0 + rect.height, rows);
    if (x1 < 1 || y1 < 1) return Say("X2 or Y2 too small");
    const size_t e = source.elemSize();
    for (int y = y0; y < y1; ++y) {
        const uint8_t* s = source.ptr<uint8_t>(y);
        uint8_t* d = destination.ptr<uint8_t>(y);
        for (int x = x0; x < x1; ++x) d[size_t(x) * e] = std::min(s[size_t(x) * e], d[size_t(x) * e]);
    }
}

void SmoothMaskEdges(cv::Mat image) {
    if (image.rows < 1 || image.cols < 1 || !image.data || image.elemSize() == 0) return Say("Wrong image params!!!");
    const size_t e = image.elemSize();
    // The first byte of each pixel is packed into a cols x rows plane, passed through
    // SeparableGaussianBlur, mapped by the curve below and written back; other bytes are
    // unchanged.
    std::vector<uint8_t> plane;
    try {
        plane.resize(static_cast<size_t>(image.rows) * static_cast<size_t>(image.cols));
    } catch (const std::bad_alloc&) {
        return Say("Cannot alloc tmp image!!!");
    }
    size_t i = 0;
    for (int y = 0; y < image.rows; ++y) {
        const uint8_t* p = image.ptr<uint8_t>(y);
        for (int x = 0; x < image.cols; ++x, p += e) plane[i++] = p[0];
    }
    SeparableGaussianBlur(plane.data(), nullptr, uint32_t(image.cols), uint32_t(image.rows), 7);
    // Doubling around 127 and then scaling: 63 or less gives 0, 64 gives 2, 120 gives 251 and 121
    // or more gives 255.
    for (uint8_t& v : plane) v = ClampToByte(std::fmaf(static_cast<float>(v) - 127.0f, 2.0f, 127.0f) * 2.2222223f);
    i = 0;
    for (int y = 0; y < image.rows; ++y) {
        uint8_t* p = image.ptr<uint8_t>(y);
        for (int x = 0; x < image.cols; ++x, p += e) p[0] = plane[i++];
    }
}
