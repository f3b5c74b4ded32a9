#include "segmentation/gpu_median.h"

#include "platform/gpu/gpu_pipeline.h"

using platform::GpuImageSource;
using platform::GpuMedianFilter;
using platform::PlatformImage;

PlatformImage GPUMedian(const PlatformImage& image) {
    std::shared_ptr<GpuImageSource> source = GpuImageSource::create(image);
    if (!source) return PlatformImage();
    std::shared_ptr<GpuMedianFilter> filter = GpuMedianFilter::create();
    if (!filter) return PlatformImage();
    source->addTarget(filter);
    filter->holdNextFrameForReadBack();
    if (!source->processImage()) return PlatformImage();
    return filter->currentFrameImage();
}
