#pragma once
// GrabCutManager: the label mask and the two colour models of GrabCut runs, runs on matrices
// and platform images, and codings of the label mask as colour matrices.

#include "platform/image/platform_image.h"

#include <opencv2/core.hpp>

#include <memory>

using platform::PlatformImage;

class GrabCutManager {
public:
    // A 4-channel matrix of the image's size in points (fourth byte 255); empty for nil.
    cv::Mat cvMatFromUIImage(const PlatformImage& image);
    // A 1-channel grey matrix of the image's size in points; empty for nil.
    cv::Mat cvMatGrayFromUIImage(const PlatformImage& image);
    // Sets the labels from a mask drawing: opaque white GC_FGD, opaque black GC_BGD, other
    // colours keep their label. The result shares the manager's mask.
    cv::Mat_<uchar> cvMatMaskerFromUIImage(const PlatformImage& image);
    // An image (scale 1) copying an 8-bit matrix of 1, 3 or 4 channels; nil otherwise.
    PlatformImage UIImageFromCVMat(const cv::Mat& mat);
    // The mask from a person matrix: GC_PR_FGD inside roi where the matrix exceeds 50.
    void matToMask(const cv::Mat& person, cv::Rect roi);
    // The labels coded as 3 bytes: GC_BGD (0,255,0), GC_FGD (255,0,0), GC_PR_BGD (255,255,0),
    // GC_PR_FGD (0,0,255), anything else (0,0,0).
    cv::Mat_<cv::Vec3b> maskImageToMatrix(cv::Size size);
    // The labels coded as 4 bytes: background labels opaque white, foreground opaque black,
    // anything else (0,0,0,0).
    cv::Mat_<cv::Vec4b> resultMaskToMatrix(cv::Size size);
    // GC_PR_BGD everywhere in the mask, zero models; empty matrices stay empty.
    void resetManager();
    // Rectangle run on an image; the result codes the labels as resultMaskToMatrix does.
    PlatformImage doGrabCut(const PlatformImage& image, cv::Rect2d foregroundBound,
                            int iterationCount);
    // Run on an 8-bit 3-channel matrix, rectangle mode (EXIST_PERSON false) or mask mode.
    // Every error is logged ("Exception: ...") and the run ends normally.
    void doGrabCutCV(const cv::Mat& image, cv::Rect foregroundBound, int iterationCount,
                     bool EXIST_PERSON);
    // Mask-mode run from a mask drawing; the image's pixels where the label is GC_PR_FGD on
    // white.
    PlatformImage doGrabCutWithMask(const PlatformImage& image, const PlatformImage& maskImage,
                                    int iterationCount);

    const cv::Mat& labelMask() const { return mask; }
    const cv::Mat& backgroundModel() const { return bgModel; }
    const cv::Mat& foregroundModel() const { return fgModel; }

private:
    template <class Pixel>
    cv::Mat_<Pixel> codeLabels(cv::Size size, const Pixel (&codes)[5]);

    cv::Mat mask;
    cv::Mat bgModel;
    cv::Mat fgModel;
};

// The manager of the last segmentation (main thread only).
extern std::shared_ptr<GrabCutManager> _GrabCutManager;
