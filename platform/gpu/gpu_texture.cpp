/*
 * Creates GL textures, either from QImages or blank, and framebuffers that render into a blank
 * texture of their own. Sizes pass SizeFits before any GL work. Each upload starts with a
 * glGetError clear, so GpuCheckError sees only its own failure; on failure the new name is deleted
 * and nullptr is returned. A GpuFramebuffer holds its texture through a shared_ptr, so its
 * destructor deletes the framebuffer object before the texture can be released.
 */
#include "platform/gpu/gpu_texture.h"

#include "platform/foundation/log.h"
#include "platform/gpu/gpu_context.h"

#include <GLES2/gl2.h>

namespace platform {

namespace {

bool SizeFits(int width, int height) {
    const int maxSide = GpuMaxImageSide();
    // Emptiness is checked first, so 0x0 or a negative side is logged as empty rather than as
    // oversized.
    if (width <= 0 || height <= 0) {
        LogF("GPU pipeline: image of %dx%d pixels is empty", width, height);
        return false;
    }
    if (width > maxSide || height > maxSide) {
        LogF("GPU pipeline: image of %dx%d pixels exceeds the maximum texture size %d", width, height, maxSide);
        return false;
    }
    return true;
}

// A texture of that size with the pixels given (or none), or 0 after a log line.
unsigned MakeTexture(int width, int height, const void* pixels) {
    glGetError();  // start clean
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // Without mipmaps the default minifying filter would leave the texture incomplete. GLES2 also
    // accepts non-power-of-two sizes only with clamp-to-edge wrapping and no mipmaps.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    // The texture is unbound so that later texture calls do not change it through this binding.
    glBindTexture(GL_TEXTURE_2D, 0);
    if (!GpuCheckError("texture upload of " + std::to_string(width) + "x" + std::to_string(height))) {
        glDeleteTextures(1, &id);
        return 0;
    }
    return id;
}

}  // namespace

std::shared_ptr<GpuTexture> GpuTexture::fromImage(const QImage& image, double scale) {
    if (image.isNull()) {
        Log("GPU pipeline: no image to upload");
        return nullptr;
    }
    // The size is checked before conversion, so an oversized image is never converted.
    if (!SizeFits(image.width(), image.height())) return nullptr;
    QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) {
        Log("GPU pipeline: image conversion to RGBA failed");
        return nullptr;
    }
    // Rows of RGBA8888 are 4 * width bytes, already 4-aligned and packed.
    unsigned id = MakeTexture(rgba.width(), rgba.height(), rgba.constBits());
    if (!id) return nullptr;
    return std::shared_ptr<GpuTexture>(new GpuTexture(id, rgba.width(), rgba.height(), scale));
}

std::shared_ptr<GpuTexture> GpuTexture::blank(int width, int height, double scale) {
    if (!SizeFits(width, height)) return nullptr;
    // A null pixel pointer allocates storage without defined contents.
    unsigned id = MakeTexture(width, height, nullptr);
    if (!id) return nullptr;
    return std::shared_ptr<GpuTexture>(new GpuTexture(id, width, height, scale));
}

GpuTexture::~GpuTexture() {
    GLuint id = id_;
    glDeleteTextures(1, &id);
}

std::shared_ptr<GpuFramebuffer> GpuFramebuffer::create(int width, int height, double scale) {
    std::shared_ptr<GpuTexture> texture = GpuTexture::blank(width, height, scale);
    if (!texture) return nullptr;
    GLuint id = 0;
    glGenFramebuffers(1, &id);
    glBindFramebuffer(GL_FRAMEBUFFER, id);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture->id(), 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        LogF("GPU pipeline: framebuffer of %dx%d is incomplete (status 0x%04x)", width, height,
             static_cast<unsigned>(status));
        // The blank texture is released when the local shared_ptr goes out of scope.
        glDeleteFramebuffers(1, &id);
        return nullptr;
    }
    return std::shared_ptr<GpuFramebuffer>(new GpuFramebuffer(id, std::move(texture)));
}

GpuFramebuffer::~GpuFramebuffer() {
    GLuint id = id_;
    glDeleteFramebuffers(1, &id);
}

}  // namespace platform
