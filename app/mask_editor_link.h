#pragma once
// What the editing screen hands to the mask editor and takes back from it.
#include "platform/image/platform_image.h"

class maskEditorDelegate {
public:
    virtual ~maskEditorDelegate() = default;
    virtual void assignMask(const platform::PlatformImage& mask, bool WasChanged) = 0;
};

class MaskEditorScreen {
public:
    virtual ~MaskEditorScreen() = default;
    virtual void SetImages(const platform::PlatformImage& mask, const platform::PlatformImage& BackgroundImage) = 0;
    virtual void setDelegate(maskEditorDelegate* delegate) = 0;
};
