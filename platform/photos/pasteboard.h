#pragma once
// The general pasteboard: the system clipboard's picture.
#include "platform/image/platform_image.h"

namespace photos {

// Whether the clipboard holds a picture.
bool GeneralPasteboardHasImage();
// The clipboard's picture (orientation up, scale 1), or nil.
platform::PlatformImage GeneralPasteboardImage();

}  // namespace photos
