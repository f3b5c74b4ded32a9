#pragma once
// Pictures of the bundle by name: "name@2x.png" (scale 2) is preferred to "name.png" (scale 1),
// as the platform does on a retina screen.
#include "platform/image/platform_image.h"

#include <QColor>
#include <QString>

// The picture, or nil when the bundle has none of that name.
platform::PlatformImage BundleImageNamed(const QString& name, const QString& directory = {});

// Whether the folder holds line glyphs drawn in a dark neutral ink (the control icons of
// "UI_ICONS", the folder icons at the top level) rather than colour pictures ("Presets").
bool IsGlyphFolder(const QString& directory);
// The glyph with its ink in the colour. Each pixel counts as ink laid over white or a full colour
// (the accent, a fill), as much ink as it is darker than them: that much moves to the colour, so
// the ink becomes the colour, white and full colours stay, and their mixes with ink follow.
platform::PlatformImage GlyphInColor(const platform::PlatformImage& glyph, const QColor& ink);
// The picture with only its ink in the colour: the ink's grey and its soft edges over the clear
// ground; every other colour, dark fills too, stays. For pictures whose dark parts mean dark.
platform::PlatformImage InkInColor(const platform::PlatformImage& picture, const QColor& ink);
