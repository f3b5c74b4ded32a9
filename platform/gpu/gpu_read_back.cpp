/*
 * Copies a framebuffer's pixels into a new RGBA8888 QImage with glReadPixels, and wraps the result
 * with the scale of the framebuffer's texture.
 */
#include "platform/gpu/gpu_read_back.h"

#include "platform/foundation/log.h"
#include "platform/gpu/gpu_context.h"

#include <GLES2/gl2.h>

namespace platform {

PlatformImage ReadBackFramebuffer(const GpuFramebuffer& framebuffer) {
    const int width = framebuffer.width();
    const int height = framebuffer.height();
    QImage image(width, height, QImage::Format_RGBA8888);
    if (image.isNull()) {
        LogF("GPU pipeline: no memory for a read-back of %dx%d", width, height);
        return PlatformImage();
    }
    // Clears pending errors so that GpuCheckError reports only this read.
    glGetError();
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer.id());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Rows of RGBA8888 are packed 4 * width bytes, as glReadPixels writes them.
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    // The default framebuffer is bound again before the check, whatever the outcome.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!GpuCheckError("read-back of " + std::to_string(width) + "x" + std::to_string(height))) return PlatformImage();
    return PlatformImage(std::move(image), framebuffer.texture()->scale());
}

}  // namespace platform
