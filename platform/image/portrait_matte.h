#pragma once
// The portrait effects matte stored with a HEIF photo: an auxiliary image of the primary
// picture whose auxiliary type is the matte's URN. Reading it (heic_matte_writer.h writes it).
#include "platform/image/platform_image.h"

#include <QByteArray>
#include <QSizeF>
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

// Whether a matte of that size can belong to a photo of that size: it has the photo's shape
// (either way round: the editing screen turns a matte of the other shape) and some pixels on
// each side (16, or the photo's shorter side when that is less), and no more than four times
// the photo's pixels (it is scaled to the photo: more is no matte of it); anything else would
// blur all or nothing. Every road a matte comes in by applies it.
bool MatteFitsPhoto(QSizeF matte, QSizeF photo);

// Whether data starting with these bytes can hold a portrait effects matte (HEIF data); others
// simply hold none.
bool MayHoldPortraitMatte(const QByteArray& head);

// The first portrait effects matte of the primary picture in HEIF data. A matte that cannot
// belong to the primary picture (MatteFitsPhoto) is refused from its stored size, before
// decoding. Never throws.
MatteReadResult ReadPortraitEffectsMatte(const QByteArray& data);

}  // namespace platform
