/*
 * Uploads a still image, drawn upright, to a texture once on the GPU queue. Each processImage call
 * then hands that same texture to the source's targets. The texture is released on the queue when
 * the source is destroyed.
 */
#include "platform/gpu/gpu_image_source.h"

#include "platform/foundation/log.h"
#include "platform/gpu/gpu_context.h"

namespace platform {

std::shared_ptr<GpuImageSource> GpuImageSource::create(const PlatformImage& image) {
    if (image.isNull()) {
        Log("GPU pipeline: no image for the still-image source");
        return nullptr;
    }
    std::shared_ptr<GpuImageSource> source(new GpuImageSource());
    bool uploaded = false;
    const bool ran = RunOnGpuQueue([&] {
        QImage upright = image.uprightBitmap();
        source->texture_ = GpuTexture::fromImage(upright, image.scale());
        uploaded = source->texture_ != nullptr;
    });
    // The size fields are read from the uploaded texture after the queue task has returned.
    if (!ran || !uploaded) return nullptr;
    source->width_ = source->texture_->width();
    source->height_ = source->texture_->height();
    return source;
}

GpuImageSource::~GpuImageSource() {
    ReleaseOnGpuQueue([this] { texture_.reset(); });
}

bool GpuImageSource::processImage() {
    bool ok = false;
    if (!RunOnGpuQueue([&] { ok = passFrame(texture_); })) return false;
    return ok;
}

}  // namespace platform
