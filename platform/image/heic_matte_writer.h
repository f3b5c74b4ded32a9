#pragma once
// Writes a HEIC photo with a portrait effects matte attached, as a phone's portrait camera
// stores it: the photo capture delegate keeps a captured matte so, and the tests and tools make
// their HEIC fixtures with it. The reader is portrait_matte.h.
#include <QByteArray>
#include <QImage>
#include <string>

namespace platform {

struct HeicMatteFile {
    QByteArray data;    // empty on failure
    std::string error;  // why, on failure
    // Where the matte's coded picture lies in data (bytes).
    qsizetype matteOffset = -1;
    qsizetype matteLength = 0;
};

// A HEIC file of the photo with the matte (its grey levels; any format) attached as the
// portrait effects matte. The matte is coded losslessly; the photo at the given quality.
HeicMatteFile EncodeHeicWithPortraitMatte(const QImage& photo, const QImage& matte, int quality = 90);

}  // namespace platform
