#pragma once
// The device facts the screens ask for: the idiom (phone or tablet), the main screen's scale,
// and the device's orientation, which comes from an injectable source (the desktop stays in
// portrait unless a test or a setting turns it).
#include <QObject>
#include <atomic>

namespace ui {

enum class Idiom { Phone = 0, Pad = 1 };
// Tablet by default on the desktop; LUMETTO_IDIOM=phone or SetIdiom changes it.
Idiom CurrentIdiom();
void SetIdiom(Idiom idiom);

// Device orientations with the platform's numbering.
enum DeviceOrientation {
    DeviceOrientationUnknown = 0,
    DeviceOrientationPortrait = 1,
    DeviceOrientationPortraitUpsideDown = 2,
    DeviceOrientationLandscapeLeft = 3,
    DeviceOrientationLandscapeRight = 4,
    DeviceOrientationFaceUp = 5,
    DeviceOrientationFaceDown = 6,
};

// The source of orientation notifications.
class OrientationSource : public QObject {
    Q_OBJECT
public:
    static OrientationSource& instance();
    int orientation() const { return orientation_; }
    // Changes the orientation and, while notifications are generated, announces it.
    void setOrientation(int orientation);
    void beginGeneratingNotifications() { ++generating_; }
    void endGeneratingNotifications() {
        if (generating_ > 0) --generating_;
    }
    bool isGeneratingNotifications() const { return generating_ > 0; }
    // The status bar's interface orientation (1 portrait).
    int statusBarOrientation() const { return statusBar_; }
    void setStatusBarOrientation(int orientation) { statusBar_ = orientation; }

signals:
    void orientationDidChange(int orientation);

private:
    // Read on capture threads too.
    std::atomic<int> orientation_{DeviceOrientationPortrait};
    int statusBar_ = 1;
    int generating_ = 0;
};

}  // namespace ui
