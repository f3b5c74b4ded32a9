#pragma once
// The source chooser: picks the photo to work on from the photo library (with the portrait
// effects matte stored in its data), the clipboard or a camera, keeps a full-size copy and
// hands the photo, limited to the working size, to its delegate.
#include "platform/image/platform_image.h"
#include "platform/ui/view.h"

#include <QPointer>
#include <QString>

class ImageTitle;

class SourceViewDelegate {
public:
    virtual ~SourceViewDelegate() = default;
    // The limited photo, or nil.
    virtual void imageWasChosen(const platform::PlatformImage& image) = 0;
};

// Clamps _SourceLimitationIndex into 0..5 and sets _SourceLimitationSide to its side.
void ApplySourceLimitationIndex();
// Whether a camera that delivers portrait effects mattes is present.
bool IsPortraitMatteCaptureSupported();

class SourceViewController : public ui::View {
    Q_OBJECT
public:
    explicit SourceViewController(QWidget* parent = nullptr);

    // The image limited to _SourceLimitationSide and drawn upright.
    static platform::PlatformImage ProcessLimitation(const platform::PlatformImage& image);
    // The stored full-size photo limited anew; nil (logged) without one.
    static platform::PlatformImage GetStored();
    // A copy of the stored portrait effects matte, or nil.
    static platform::PlatformImage GetPortraitMatte();

    SourceViewDelegate* delegate() const { return delegate_; }
    void setDelegate(SourceViewDelegate* delegate) { delegate_ = delegate; }

private:
    SourceViewDelegate* delegate_ = nullptr;
};
