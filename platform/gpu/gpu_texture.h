#pragma once
// Textures and framebuffers of the pipeline. Made, used and destroyed on the pipeline's
// queue only (see gpu_context.h).
#include <QImage>
#include <memory>

namespace platform {

// An RGBA texture of 8 bits per channel, clamped at its edges.
class GpuTexture {
public:
    // A texture holding the image's pixels (converted to non-premultiplied RGBA), first row
    // at texture coordinate 0; nullptr with a log line when the image is empty, larger than
    // GpuMaxImageSide() or the upload fails.
    static std::shared_ptr<GpuTexture> fromImage(const QImage& image, double scale);
    // An uninitialised texture of that size; nullptr with a log line on failure.
    static std::shared_ptr<GpuTexture> blank(int width, int height, double scale);

    ~GpuTexture();
    GpuTexture(const GpuTexture&) = delete;
    GpuTexture& operator=(const GpuTexture&) = delete;

    unsigned id() const { return id_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Points to pixels of the image the texture came from.
    double scale() const { return scale_; }

private:
    GpuTexture(unsigned id, int width, int height, double scale)
        : id_(id), width_(width), height_(height), scale_(scale) {}
    unsigned id_;
    int width_;
    int height_;
    double scale_;
};

// A framebuffer that renders into its own texture.
class GpuFramebuffer {
public:
    // nullptr with a log line when the size is out of range or the framebuffer is incomplete.
    static std::shared_ptr<GpuFramebuffer> create(int width, int height, double scale);

    ~GpuFramebuffer();
    GpuFramebuffer(const GpuFramebuffer&) = delete;
    GpuFramebuffer& operator=(const GpuFramebuffer&) = delete;

    unsigned id() const { return id_; }
    const std::shared_ptr<GpuTexture>& texture() const { return texture_; }
    int width() const { return texture_->width(); }
    int height() const { return texture_->height(); }

private:
    GpuFramebuffer(unsigned id, std::shared_ptr<GpuTexture> texture) : id_(id), texture_(std::move(texture)) {}
    unsigned id_;
    std::shared_ptr<GpuTexture> texture_;
};

}  // namespace platform
