/*
 * Keeps one label mask and two 1 x 65 colour-model matrices that every GrabCut run on this manager
 * reads and rewrites, so consecutive runs share state unless resetManager is called between them.
 * Platform images become 4-channel matrices, lose their alpha and go through grabCutLocal in
 * rectangle or mask mode. The labels come back as the mask itself, as colour codings built by
 * codeLabels, or as the image cut out on white. Mask-mode runs need the labels prepared first, by
 * cvMatMaskerFromUIImage or matToMask, at the image's size.
 */
#include "segmentation/grabcut_manager.h"

#include "engine/image_bridge.h"
#include "platform/foundation/log.h"
#include "segmentation/grabcut.h"

#include <QImage>
#include <QPainter>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <exception>

std::shared_ptr<GrabCutManager> _GrabCutManager;

cv::Mat GrabCutManager::cvMatFromUIImage(const PlatformImage& image) {
    return MatFromUIImage(image);
}

cv::Mat GrabCutManager::cvMatGrayFromUIImage(const PlatformImage& image) {
    const cv::Mat colour = MatFromUIImage(image);
    if (colour.empty()) return cv::Mat();
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_RGBA2GRAY);
    return grey;
}

// A null or zero-sized drawing leaves the labels untouched and returns a header on the current
// mask. Labels of an earlier run survive wherever the drawing isn't pure opaque white or black,
// unless resetManager ran or the size changed.
cv::Mat_<uchar> GrabCutManager::cvMatMaskerFromUIImage(const PlatformImage& image) {
    const int cols = static_cast<int>(image.width()), rows = static_cast<int>(image.height());
    if (image.isNull() || cols <= 0 || rows <= 0) return cv::Mat_<uchar>(mask);
    // The labels go into a mask of the drawing's size; a mask of another size is replaced.
    if (mask.rows != rows || mask.cols != cols || mask.type() != CV_8UC1) {
        mask.create(rows, cols, CV_8UC1);
        mask.setTo(cv::Scalar(GC_PR_BGD));
    }
    // Repainting into a transparent premultiplied RGBA canvas of width() x height() makes any
    // source format read as R, G, B, A bytes. Undrawn areas have alpha 0, and antialiased edges
    // are not fully opaque, so both keep their label.
    QImage drawing(cols, rows, QImage::Format_RGBA8888_Premultiplied);
    drawing.fill(Qt::transparent);
    {
        QPainter painter(&drawing);
        painter.drawImage(QRectF(0, 0, cols, rows), image.uprightBitmap());
    }
    int white = 0, black = 0, other = 0;
    for (int y = 0; y < rows; ++y) {
        const uint8_t* p = drawing.constScanLine(y);
        uint8_t* label = mask.ptr<uint8_t>(y);
        for (int x = 0; x < cols; ++x, p += 4) {
            if (p[3] == 255 && p[0] == 255 && p[1] == 255 && p[2] == 255) {
                label[x] = GC_FGD;
                ++white;
            } else if (p[3] == 255 && p[0] == 0 && p[1] == 0 && p[2] == 0) {
                label[x] = GC_BGD;
                ++black;
            } else {
                ++other;
            }
        }
    }
    platform::LogF("Count %d %d %d sum : %d width*height : %d", white, black, other,
                   white + black + other, cols * rows);
    return cv::Mat_<uchar>(mask);
}

// The QImage only views the matrix's bytes, using its row step so padded rows read right; copy()
// detaches it, so the result outlives mat.
PlatformImage GrabCutManager::UIImageFromCVMat(const cv::Mat& mat) {
    if (mat.empty() || mat.depth() != CV_8U) return PlatformImage();
    QImage::Format format;
    switch (mat.channels()) {
        case 1: format = QImage::Format_Grayscale8; break;
        case 3: format = QImage::Format_RGB888; break;
        case 4: format = QImage::Format_RGBX8888; break;  // the fourth byte is not alpha
        default: return PlatformImage();
    }
    const QImage view(mat.data, mat.cols, mat.rows, static_cast<qsizetype>(mat.step[0]), format);
    return PlatformImage(view.copy(), 1.0);
}

// The whole mask is rebuilt at the person matrix's size as GC_PR_BGD, and only undecided labels
// are written. For roi (-10, -10, 50, 50) on a 100 x 100 matrix, pixels in (0, 0, 40, 40) above 50
// become GC_PR_FGD.
void GrabCutManager::matToMask(const cv::Mat& person, cv::Rect roi) {
    if (person.empty()) {
        if (platform::TraceOn()) {
            std::printf("matToMask data NULL!!!\n");
            std::fflush(stdout);
        }
        return;
    }
    if (person.type() != CV_8UC1) {  // one byte per pixel is what the rows are read as
        if (platform::TraceOn()) {
            std::printf("matToMask size mismatch!!!\n");
            std::fflush(stdout);
        }
        return;
    }
    mask.create(person.size(), CV_8UC1);
    mask.setTo(cv::Scalar(GC_PR_BGD));
    // Clipped at every edge, so that no read or write leaves the matrices.
    const cv::Rect inside = roi & cv::Rect(0, 0, person.cols, person.rows);
    for (int y = inside.y; y < inside.y + inside.height; ++y) {
        const uint8_t* p = person.ptr<uint8_t>(y);
        uint8_t* label = mask.ptr<uint8_t>(y);
        for (int x = inside.x; x < inside.x + inside.width; ++x)
            if (p[x] > 50) label[x] = GC_PR_FGD;
    }
}

// Labels 0 to 3 pick their entry of codes, and any larger value picks codes[4]. Pixels outside the
// mask stay all zero, as do all of them when the mask isn't CV_8UC1; all zero equals codes[4] in
// both tables here. Only labels 0 to 3 are counted, so total can fall short of width*height.
template <class Pixel>
cv::Mat_<Pixel> GrabCutManager::codeLabels(cv::Size size, const Pixel (&codes)[5]) {
    cv::Mat_<Pixel> coded(size.height, size.width, Pixel::all(0));
    int counts[4] = {0, 0, 0, 0};
    // Only labels inside the mask are read; the rest keep the coding of unknown values.
    const int rows = std::min(size.height, mask.rows), cols = std::min(size.width, mask.cols);
    if (mask.type() == CV_8UC1) {
        for (int y = 0; y < rows; ++y) {
            const uint8_t* label = mask.ptr<uint8_t>(y);
            Pixel* out = coded[y];
            for (int x = 0; x < cols; ++x) {
                const uint8_t value = label[x];
                out[x] = codes[value <= GC_PR_FGD ? value : 4];
                if (value <= GC_PR_FGD) ++counts[value];
            }
        }
    }
    const int total = counts[GC_FGD] + counts[GC_BGD] + counts[GC_PR_FGD] + counts[GC_PR_BGD];
    platform::LogF("fgd : %d bgd : %d pfgd : %d pbgd : %d total : %d width*height : %d",
                   counts[GC_FGD], counts[GC_BGD], counts[GC_PR_FGD], counts[GC_PR_BGD], total,
                   size.width * size.height);
    return coded;
}

// The first byte is 0 for GC_BGD and GC_PR_FGD and 255 for GC_FGD and GC_PR_BGD; MinCombineInRect
// reads only that byte.
cv::Mat_<cv::Vec3b> GrabCutManager::maskImageToMatrix(cv::Size size) {
    static const cv::Vec3b codes[5] = {{0, 255, 0}, {255, 0, 0}, {255, 255, 0}, {0, 0, 255}, {0, 0, 0}};
    return codeLabels(size, codes);
}

cv::Mat_<cv::Vec4b> GrabCutManager::resultMaskToMatrix(cv::Size size) {
    static const cv::Vec4b codes[5] = {
        {255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}, {0, 0, 0, 0}};
    return codeLabels(size, codes);
}

void GrabCutManager::resetManager() {
    if (!mask.empty()) mask.setTo(cv::Scalar(GC_PR_BGD));
    if (!bgModel.empty()) bgModel.setTo(cv::Scalar(0));
    if (!fgModel.empty()) fgModel.setTo(cv::Scalar(0));
}

// Rectangle mode relabels the whole mask, so earlier labels don't matter. The bound is truncated,
// e.g. x 10.9 and width 20.5 give 10 and 20. Errors of grabCutLocal are not caught here.
PlatformImage GrabCutManager::doGrabCut(const PlatformImage& image, cv::Rect2d foregroundBound,
                                        int iterationCount) {
    cv::Mat colour = cvMatFromUIImage(image);
    cv::cvtColor(colour, colour, cv::COLOR_RGBA2RGB);
    const cv::Rect rect(static_cast<int>(foregroundBound.x), static_cast<int>(foregroundBound.y),
                        static_cast<int>(foregroundBound.width),
                        static_cast<int>(foregroundBound.height));
    grabCutLocal(colour, mask, rect, bgModel, fgModel, iterationCount, GrabCutWithRect);
    return UIImageFromCVMat(resultMaskToMatrix(colour.size()));
}

// In mask mode the prepared mask must match the image, or checkMask raises; that error, like any
// other, only reaches the log.
void GrabCutManager::doGrabCutCV(const cv::Mat& image, cv::Rect foregroundBound,
                                 int iterationCount, bool EXIST_PERSON) {
    try {
        grabCutLocal(image, mask, foregroundBound, bgModel, fgModel, iterationCount,
                     EXIST_PERSON ? GrabCutWithMask : GrabCutWithRect);
    } catch (const std::exception& e) {
        platform::LogF("Exception: %s", e.what());
    } catch (...) {
        platform::Log("Exception: unknown exception");
    }
    platform::Log("finally grabCut");
}

PlatformImage GrabCutManager::doGrabCutWithMask(const PlatformImage& image,
                                                const PlatformImage& maskImage,
                                                int iterationCount) {
    cv::Mat colour = cvMatFromUIImage(image);
    cv::cvtColor(colour, colour, cv::COLOR_RGBA2RGB);
    // The drawing's size must equal the image's, or checkMask raises, and nothing catches that
    // here.
    cvMatMaskerFromUIImage(maskImage);
    grabCutLocal(colour, mask, cv::Rect(), bgModel, fgModel, iterationCount, GrabCutWithMask);
    cv::Mat result(colour.size(), CV_8UC3, cv::Scalar(255, 255, 255));
    cv::Mat foreground;
    // Only GC_PR_FGD pixels are copied, so pixels the drawing marked GC_FGD stay white; copyTo
    // copies wherever the mask is nonzero.
    cv::compare(mask, GC_PR_FGD, foreground, cv::CMP_EQ);
    foreground &= 1;
    colour.copyTo(result, foreground);
    return UIImageFromCVMat(result);
}
