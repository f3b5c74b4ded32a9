#pragma once
// Screen tests: the duration of the animation that is changing a property of an object now.
#include <QCoreApplication>
#include <QPropertyAnimation>

namespace testing_support {

// Milliseconds of the running animation of the target's property; -1 without one.
inline int RunningAnimationMs(const QObject* target, const char* property) {
    for (auto* animation : QCoreApplication::instance()->findChildren<QPropertyAnimation*>())
        if (animation->targetObject() == target && animation->propertyName() == property &&
            animation->state() == QAbstractAnimation::Running)
            return animation->duration();
    return -1;
}

}  // namespace testing_support
