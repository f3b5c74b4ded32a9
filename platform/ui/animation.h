#pragma once
// View animations with the platform's timing: property changes over a duration, beginning from
// the current state, a completion told whether the animation finished, removal of the running
// animations of an object, and the fade transition of a view's content.
#include <QByteArray>
#include <QObject>
#include <QVariant>
#include <functional>
#include <vector>

class QWidget;

namespace ui {

struct PropertyChange {
    QObject* target;
    QByteArray property;
    QVariant end;
};

// Animates the changes over the given seconds (0 sets them at once); the completion runs on the
// main queue with true when the animation ran to its end, false when it was removed.
void Animate(double seconds, const std::vector<PropertyChange>& changes,
             std::function<void(bool finished)> completion = {});
// Stops the running animations that change the target (their completions get false).
void RemoveAllAnimations(QObject* target);
// Number of running animations of the target (tests).
int RunningAnimationCount(QObject* target);
// Cross-fades the view from its present look to whatever it shows next, over the seconds.
void AddFadeTransition(QWidget* view, double seconds);

}  // namespace ui
