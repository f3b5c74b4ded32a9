#pragma once
// The portrait effects matte stored with a HEIF photo: an auxiliary image of the primary
// picture whose auxiliary type is the matte's URN. Reading it (heic_matte_writer.h writes it).
#include "platform/image/platform_image.h"

#include <QByteArray>
#include <string>

namespace platform {

inline constexpr char kPortraitEffectsMatteType[] = "urn:com:apple:photo:2018:aux:portraiteffectsmatte";

struct MatteReadResult {
    // An 8-bit grey image with the size and orientation in which it is stored (orientation Up);
    // nil when the data holds no matte or it cannot be read.
    PlatformImage matte;
    // Empty when the data simply holds no matte; otherwise why it could not be read.
    std::string error;
};

// The first portrait effects matte of the primary picture in HEIF data. Never throws.
MatteReadResult ReadPortraitEffectsMatte(const QByteArray& data);

}  // namespace platform
