#include "app/bundle_images.h"

#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"

platform::PlatformImage BundleImageNamed(const QString& name, const QString& directory) {
    if (name.isEmpty()) return {};
    const std::string dir = directory.toStdString();
    if (auto retina = platform::Bundle::PathForResource(name.toStdString() + "@2x", "png", dir)) {
        auto result = platform::ReadImageFile(QString::fromStdString(*retina));
        if (!result.image.isNull()) return result.image.withScale(2.0);
    }
    if (auto plain = platform::Bundle::PathForResource(name.toStdString(), "png", dir)) {
        auto result = platform::ReadImageFile(QString::fromStdString(*plain));
        return result.image;
    }
    return {};
}
