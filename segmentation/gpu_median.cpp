/*
 * Computes a 3x3 median of a PlatformImage, per colour channel with alpha made opaque. It runs
 * either through the GPU filter chain or with cv::medianBlur on the processor. GPUMedian picks the
 * processor path only when the GL renderer reports itself as software. Both paths return an empty
 * PlatformImage on any failure instead of throwing.
 */
#include "segmentation/gpu_median.h"

#include "platform/foundation/log.h"
#include "platform/gpu/gpu_pipeline.h"

#include <opencv2/imgproc.hpp>

using platform::GpuImageSource;
using platform::GpuMedianFilter;
using platform::PlatformImage;

PlatformImage MedianOnGpuPipeline(const PlatformImage& image) {
    std::shared_ptr<GpuImageSource> source = GpuImageSource::create(image);
    if (!source) return PlatformImage();
    std::shared_ptr<GpuMedianFilter> filter = GpuMedianFilter::create();
    if (!filter) return PlatformImage();
    // The filter is linked and asked to hold its frame before processImage runs the chain, so
    // currentFrameImage reads that run's result; a failed create or run returns an empty image.
    source->addTarget(filter);
    filter->holdNextFrameForReadBack();
    if (!source->processImage()) return PlatformImage();
    return filter->currentFrameImage();
}

// The shader's result: nearest samples with the edge texels repeated outward, each colour
// channel's median of 9, alpha 1. cv::medianBlur with 3 repeats the border the same way.
PlatformImage MedianOnProcessor(const PlatformImage& image) {
    if (image.isNull()) return PlatformImage();
    const QImage rgba = image.uprightBitmap().convertToFormat(QImage::Format_RGBA8888);
    QImage filtered(rgba.width(), rgba.height(), QImage::Format_RGBA8888);
    if (rgba.isNull() || filtered.isNull()) {
        platform::LogF("median: no memory for %dx%d", image.uprightBitmap().width(), image.uprightBitmap().height());
        return PlatformImage();
    }
    try {
        // Both Mats wrap the QImage buffers with their own row strides, so medianBlur writes
        // straight into filtered's pixels with no copy.
        const cv::Mat in(rgba.height(), rgba.width(), CV_8UC4, const_cast<uchar*>(rgba.constBits()),
                         static_cast<size_t>(rgba.bytesPerLine()));
        cv::Mat out(filtered.height(), filtered.width(), CV_8UC4, filtered.bits(),
                    static_cast<size_t>(filtered.bytesPerLine()));
        cv::medianBlur(in, out, 3);
        // medianBlur also took the median of the alpha channel, so alpha is overwritten with 255
        // row by row, on all threads.
        cv::parallel_for_(cv::Range(0, out.rows), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                uchar* p = out.ptr<uchar>(y);
                for (int x = 0; x < out.cols; ++x) p[4 * x + 3] = 255;
            }
        });
    } catch (const cv::Exception& e) {
        platform::LogF("median failed: %s", e.what());
        return PlatformImage();
    }
    return PlatformImage(std::move(filtered), image.scale());
}

PlatformImage GPUMedian(const PlatformImage& image) {
    if (platform::GpuIsSoftwareRenderer()) return MedianOnProcessor(image);
    return MedianOnGpuPipeline(image);
}
