#pragma once
// The still-image source of the pipeline: one platform image on a texture, handed to the
// source's targets each time it is processed.
#include "platform/gpu/gpu_frame_chain.h"
#include "platform/image/platform_image.h"

#include <memory>

namespace platform {

class GpuImageSource : public GpuFrameOutput {
public:
    // The image drawn upright (its orientation applied) on a texture; nullptr with one log
    // line for a nil image, no context, an image larger than GpuMaxImageSide() or a failed
    // upload. Any thread.
    static std::shared_ptr<GpuImageSource> create(const PlatformImage& image);
    ~GpuImageSource() override;

    // Sends the image through the chain once and waits for it; false when a step fails (that
    // step has logged its cause). Any thread.
    bool processImage();

    int width() const { return width_; }
    int height() const { return height_; }

private:
    GpuImageSource() = default;
    std::shared_ptr<GpuTexture> texture_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace platform
