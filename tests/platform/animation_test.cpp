// View animations: completions and the records of finished and removed animations.
#include "platform/ui/animation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QParallelAnimationGroup>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

void SpinUntil(const std::function<bool()>& done, int milliseconds = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

int LiveAnimationRecords() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return int(QCoreApplication::instance()->findChildren<QParallelAnimationGroup*>().size());
}

}  // namespace

// Finished and removed animations tell their completion and leave no record behind.
TEST(Animation, FinishedAndRemovedAnimationsAreFreed) {
    QTimer quick, slow;  // any objects with an animatable property
    std::vector<bool> completions;
    ui::Animate(0.02, {{&quick, "interval", 100}}, [&](bool finished) { completions.push_back(finished); });
    ui::Animate(10.0, {{&slow, "interval", 1000}}, [&](bool finished) { completions.push_back(finished); });
    EXPECT_EQ(LiveAnimationRecords(), 2);
    SpinUntil([&] { return completions.size() == 1; });
    ASSERT_EQ(completions, std::vector<bool>{true});
    EXPECT_EQ(quick.interval(), 100);
    EXPECT_EQ(ui::RunningAnimationCount(&quick), 0);
    EXPECT_EQ(ui::RunningAnimationCount(&slow), 1);

    ui::RemoveAllAnimations(&slow);
    SpinUntil([&] { return completions.size() == 2; });
    EXPECT_EQ(completions, (std::vector<bool>{true, false}));
    EXPECT_EQ(ui::RunningAnimationCount(&slow), 0);
    EXPECT_EQ(LiveAnimationRecords(), 0);

    // A newer animation of the same property takes over: the older one ends unfinished.
    ui::Animate(5.0, {{&quick, "interval", 500}}, [&](bool finished) { completions.push_back(finished); });
    ui::Animate(0.02, {{&quick, "interval", 7}}, [&](bool finished) { completions.push_back(finished); });
    SpinUntil([&] { return completions.size() == 4; });
    EXPECT_EQ(completions, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(quick.interval(), 7);
    EXPECT_EQ(ui::RunningAnimationCount(&quick), 0);
    EXPECT_EQ(LiveAnimationRecords(), 0);
}
