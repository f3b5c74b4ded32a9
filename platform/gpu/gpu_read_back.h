#pragma once
// Reading a framebuffer of the pipeline back into a platform image.
#include "platform/gpu/gpu_texture.h"
#include "platform/image/platform_image.h"

namespace platform {

// On the pipeline's queue: the framebuffer's pixels as a non-premultiplied RGBA image (first
// row at texture coordinate 0, orientation up, the frame's scale); nil after a log line.
PlatformImage ReadBackFramebuffer(const GpuFramebuffer& framebuffer);

}  // namespace platform
