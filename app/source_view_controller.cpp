#include "app/source_view_controller.h"

#include "app/source_limitation.h"
#include "engine/image_drawing.h"
#include "platform/foundation/log.h"

namespace {
platform::PlatformImage _StoredSourceImage;
platform::PlatformImage _StoredPortraitMatte;
}  // namespace

void ApplySourceLimitationIndex() {
    const int index = _SourceLimitationIndex.load();
    if (index < 0) {
        _SourceLimitationIndex = 0;
        _SourceLimitationSide = 640;
    } else if (index >= 6) {
        _SourceLimitationIndex = 5;
        _SourceLimitationSide = 3584;
    } else {
        _SourceLimitationSide = kSourceLimitationSides[index];
    }
}

bool IsPortraitMatteCaptureSupported() { return false; }

SourceViewController::SourceViewController(QWidget* parent) : ui::View(parent) {}

platform::PlatformImage SourceViewController::ProcessLimitation(const platform::PlatformImage& image) {
    if (image.isNull()) return {};
    const float m = float(std::max(image.width(), image.height()));
    const float L = float(_SourceLimitationSide.load());
    if (L < m) {
        const float f = L / m;
        const QSizeF target(image.width() * double(f), image.height() * double(f));
        platform::LogF("Source image will be rescale to %f x%f", target.width(), target.height());
        return Drawing::imageWithImage(image, Drawing::ScaledToFitToSize{target});
    }
    platform::LogF("source image orientation is %ld", long(image.orientation()));
    if (image.orientation() != platform::ImageOrientation::Up) {
        platform::LogF("Source image with size %f x%f", image.width(), image.height());
        return Drawing::imageWithImage(image, Drawing::ScaledToFitToSize{image.size()});
    }
    return image;
}

platform::PlatformImage SourceViewController::GetStored() {
    if (_StoredSourceImage.isNull()) {
        platform::Log("No stored image");
        return {};
    }
    return ProcessLimitation(Drawing::Copy(_StoredSourceImage));
}

platform::PlatformImage SourceViewController::GetPortraitMatte() {
    if (_StoredPortraitMatte.isNull()) return {};
    return Drawing::Copy(_StoredPortraitMatte);
}
