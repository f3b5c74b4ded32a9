#pragma once
// A panel that slides its contents closed to a 2-point sliver and open again, and tells its
// delegate how far the views to its right must move.
#include "platform/ui/view.h"

#include <QPointer>
#include <chrono>
#include <optional>

class PanelExpand;

class PanelExpandDelegate {
public:
    virtual ~PanelExpandDelegate() = default;
    virtual void moveRightViews(PanelExpand* panel, int newState, float moveWidth, float rightBound, float duration) = 0;
    virtual void stateWasChanged(PanelExpand* panel, int newState) = 0;
};

class PanelExpand : public ui::View {
    Q_OBJECT
public:
    explicit PanelExpand(const QRectF& frame, QWidget* parent = nullptr);

    // The animated change, debounced to one accepted change per half second.
    void setState(int newState, bool Animated);
    // Stores the state only: no animation, no delegate call, no change of the frame.
    void setState(int state) { state_ = state; }
    int state() const { return state_; }
    ui::View* innerPanel() const { return innerPanel_; }
    void setInnerPanel(ui::View* panel) { innerPanel_ = panel; }
    PanelExpandDelegate* delegate() const { return delegate_; }
    void setDelegate(PanelExpandDelegate* delegate) { delegate_ = delegate; }
    float openWidth() const { return width_; }

private:
    std::optional<std::chrono::steady_clock::time_point> timeElasped;
    float width_;
    float height_;
    int state_ = 0;
    ui::View* innerPanel_;
    PanelExpandDelegate* delegate_ = nullptr;
};
