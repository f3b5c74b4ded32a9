/*
 * Runs property animations as QParallelAnimationGroups. Each group gets a Running record (its
 * targets and completion) in a static registry keyed by the group pointer. Animate builds and
 * starts a group, and any stop of it goes through Finish. Finish drops the record, schedules the
 * completion on a later event-loop turn with whether the end was reached, and deletes the group
 * later. RemoveAllAnimations and RunningAnimationCount search the registry by target.
 * AddFadeTransition stands apart: it lays a snapshot of the view over it and fades the snapshot
 * out.
 */
#include "platform/ui/animation.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTimer>
#include <QWidget>
#include <map>
#include <memory>

namespace ui {

namespace {

struct Running {
    QPointer<QParallelAnimationGroup> group;
    // QPointers, so a deleted target becomes null and no longer matches any search.
    std::vector<QPointer<QObject>> targets;
    std::function<void(bool)> completion;
};

std::map<QParallelAnimationGroup*, std::shared_ptr<Running>>& Registry() {
    static std::map<QParallelAnimationGroup*, std::shared_ptr<Running>> registry;
    return registry;
}

// The record is erased before the completion is scheduled, so a second Finish for the same group
// finds nothing and returns. The completion is delayed with a zero timer, so it never runs inside
// the caller.
void Finish(QParallelAnimationGroup* group, bool finished) {
    auto it = Registry().find(group);
    if (it == Registry().end()) return;
    auto running = it->second;
    Registry().erase(it);
    if (running->completion) {
        auto completion = running->completion;
        QTimer::singleShot(0, [completion, finished] { completion(finished); });
    }
    group->deleteLater();
}

}  // namespace

void Animate(double seconds, const std::vector<PropertyChange>& changes, std::function<void(bool)> completion) {
    // Zero or negative seconds set the end values at once; the completion still comes later, with
    // true.
    if (seconds <= 0) {
        for (const auto& c : changes)
            if (c.target) c.target->setProperty(c.property.constData(), c.end);
        if (completion) QTimer::singleShot(0, [completion] { completion(true); });
        return;
    }
    // Owned by the application, so that nothing outlives it even when no event loop runs again.
    auto* group = new QParallelAnimationGroup(QCoreApplication::instance());
    // Rounded to the nearest millisecond: 0.25 s gives 250 ms, and 0.0004 s gives 0.
    const int milliseconds = int(seconds * 1000.0 + 0.5);
    auto running = std::make_shared<Running>();
    running->group = group;
    running->completion = std::move(completion);
    for (const auto& c : changes) {
        // Null targets are skipped and not recorded.
        if (!c.target) continue;
        auto* animation = new QPropertyAnimation(c.target, c.property, group);
        animation->setDuration(milliseconds);
        animation->setStartValue(c.target->property(c.property.constData()));  // from the current state
        animation->setEndValue(c.end);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        group->addAnimation(animation);
        running->targets.emplace_back(c.target);
    }
    Registry()[group] = running;
    // A group with no animations stops at time 0, so end is 0 and that stop counts as finished (0
    // >= 0). Otherwise a stop before the full duration reports false.
    const int end = group->animationCount() > 0 ? milliseconds : 0;
    // Every stop ends the record: at the end, by RemoveAllAnimations, or when a newer animation
    // of the same property takes over (the platform stops the older one without finishing it).
    QObject::connect(group, &QAbstractAnimation::stateChanged, group,
                     [group, end](QAbstractAnimation::State now, QAbstractAnimation::State) {
                         if (now != QAbstractAnimation::Stopped) return;
                         // While the application shuts down, the completion is not run.
                         if (QCoreApplication::closingDown()) {
                             Registry().erase(group);  // the application is deleting it
                             return;
                         }
                         Finish(group, group->currentTime() >= end);
                     });
    // Drops the record of a group deleted without a stop; erasing an absent key does nothing.
    QObject::connect(group, &QObject::destroyed, [group] { Registry().erase(group); });
    group->start();
}

void RemoveAllAnimations(QObject* target) {
    // Collected first, because Finish erases from the registry that the loop walks.
    std::vector<QParallelAnimationGroup*> stopping;
    for (auto& [group, running] : Registry())
        for (const auto& t : running->targets)
            if (t == target) {
                stopping.push_back(group);
                break;
            }
    for (auto* group : stopping) {
        // Finish runs before stop, so the completion gets false and the stateChanged handler then
        // finds no record. The group is only deleted later, so stop still reaches a live object.
        Finish(group, false);
        group->stop();
    }
}

// Counts groups, not property animations: a group changing two properties of the target counts
// once.
int RunningAnimationCount(QObject* target) {
    int count = 0;
    for (auto& [group, running] : Registry())
        for (const auto& t : running->targets)
            if (t == target) {
                ++count;
                break;
            }
    return count;
}

void AddFadeTransition(QWidget* view, double seconds) {
    if (!view || seconds <= 0 || !view->parentWidget()) return;
    // A sibling label in the parent, placed at the view's geometry and raised above it; it passes
    // mouse events through to the view.
    auto* snapshot = new QLabel(view->parentWidget());
    snapshot->setPixmap(view->grab());
    snapshot->setGeometry(view->geometry());
    snapshot->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* effect = new QGraphicsOpacityEffect(snapshot);
    effect->setOpacity(1.0);
    snapshot->setGraphicsEffect(effect);
    snapshot->show();
    snapshot->raise();
    auto* animation = new QPropertyAnimation(effect, "opacity", snapshot);
    animation->setDuration(int(seconds * 1000.0 + 0.5));
    animation->setStartValue(1.0);
    animation->setEndValue(0.0);
    animation->setEasingCurve(QEasingCurve::Linear);
    // The snapshot, which owns the animation, goes when the fade ends or when the view is
    // destroyed.
    QObject::connect(animation, &QAbstractAnimation::finished, snapshot, &QObject::deleteLater);
    QObject::connect(view, &QObject::destroyed, snapshot, &QObject::deleteLater);
    snapshot->setObjectName("fadeTransition");
    animation->start();
}

}  // namespace ui
