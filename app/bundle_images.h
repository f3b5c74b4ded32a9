#pragma once
// Pictures of the bundle by name: "name@2x.png" (scale 2) is preferred to "name.png" (scale 1),
// as the platform does on a retina screen.
#include "platform/image/platform_image.h"

#include <QString>

// The picture, or nil when the bundle has none of that name.
platform::PlatformImage BundleImageNamed(const QString& name, const QString& directory = {});
