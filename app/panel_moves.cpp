// The panel container's gestures, its animated moves between the panes and its rotation with
// the device.
#include "app/main_view_controller.h"

#include "engine/render_state.h"
#include "platform/foundation/log.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"

#include <cmath>
#include <numbers>

namespace {

// Seconds for each slide between panes.
constexpr double kMoveTime = 0.25;
// Seconds for the animated zoom toggle.
constexpr double kZoomTime = 0.5;
// Seconds for the container's turn with the device.
constexpr double kRotationTime = 0.2;
// Horizontal speed, in the recognizer's velocity units, past which a drag counts as a flick that
// inverts showPanel_ in dragChanged.
constexpr float kFlickSpeed = 150.0f;
// Scale of a pane pushed back behind another. The blends kDepthScale * k + 1 - k run from full
// size at k = 0 to this scale at k = 1.
constexpr float kDepthScale = 0.95f;

using Changes = std::vector<ui::PropertyChange>;

// The view's transform becomes the scale alone.
void AddScale(Changes& changes, ui::View* view, qreal scale) {
    if (!view) return;
    changes.push_back({view, "rotation", 0.0});
    changes.push_back({view, "scale", scale});
}

// The view takes the frame under the transform it will have: its scale (no rotation).
void AddFrame(Changes& changes, ui::View* view, const QRectF& frame, qreal scale) {
    if (!view) return;
    changes.push_back({view, "center", frame.center()});
    // The bounds are the frame divided by the scale, so the view covers the frame once it is
    // scaled: a 400-wide frame at scale 0.95 gives bounds about 421 wide. A zero scale is taken as
    // 1 so the division stays finite.
    changes.push_back({view, "boundsSize", QSizeF(frame.size() / (scale != 0 ? scale : 1.0))});
}

// Sets the transform at once, without animation, as each drag step needs.
void SetScale(ui::View* view, qreal scale) {
    view->setTransformRotation(0);
    view->setTransformScale(scale);
}

// A view that is not a ui::View gives tag 0, and no tap branch acts on tag 0.
long TagOf(QWidget* view) {
    auto* v = qobject_cast<ui::View*>(view);
    return v ? long(v->tag()) : 0;
}

// Zoom toggle: from any zoom to 1.0, from 1.0 to the fit.
void ToggleZoom(ScrolledImageController* pane, bool animated) {
    if (!pane) return;
    ui::ScrollView* scroll = pane->scrollView();
    // The comparison is in float, so a zoom within float rounding of 1.0 counts as 1.0 and goes to
    // the fit.
    const float z = float(scroll->zoomScale());
    ui::RemoveAllAnimations(scroll);
    const qreal target = z != 1.0f ? 1.0 : scroll->minimumZoomScale();
    if (animated)
        ui::Animate(kZoomTime, {{scroll, "zoomScale", target}});
    else
        scroll->setZoomScaleValue(target);
}

}  // namespace

// The tag picks the pane: 1 is the centre, 2 the left, 3 the preview. A tap on the centre while it
// is away from home brings everything back. A tap on the left only logs. A tap on the preview
// grows it to fill the container.
void MainViewController::tapPanel(ui::TapGestureRecognizer& recognizer) {
    QWidget* view = recognizer.view();
    ui::RemoveAllAnimations(view);
    const long tag = TagOf(view);
    platform::LogF("TAP the view with TAG =%ld", tag);
    if (tag == 1) {
        platform::Log("Center Tap");
        if (state_ == STATE_CENTER) {
            platform::Log("Already STATE_CENTER!");
            return;
        }
        ReturnCenterView();
        // The delegate hears of the tap at once, before the slide back ends. resetMainView reports
        // STATE_CENTER to it later.
        if (delegate_) delegate_->mainViewWasTap(this, 1);
    } else if (tag == 2) {
        platform::Log("Left Tap");
    } else if (tag == 3) {
        platform::Log("Preview TAP");
        movePanelPreview();
    }
}

void MainViewController::tapDoublePanel(ui::TapGestureRecognizer& recognizer) {
    QWidget* view = recognizer.view();
    ui::RemoveAllAnimations(view);
    const long tag = TagOf(view);
    platform::LogF("TAP DOUBLE the view with TAG =%ld", tag);
    // Double taps are dropped while a preview render is in progress. The render flag is read
    // atomically.
    if (_ProcessPreviewState.load() != PROCESSPREVIEWSTATE_NONE) {
        platform::Log("in process of rendering. ignore double tap");
        return;
    }
    if (tag == 1) {
        platform::Log("Center Tap");
        // The centre zooms only while it is home, and it animates. The left pane's zoom changes at
        // once.
        if (state_ != STATE_CENTER) return;
        platform::Log("Already STATE_CENTER!");
        ToggleZoom(centerViewController_, true);
    } else if (tag == 2) {
        platform::Log("Left Tap");
        ToggleZoom(leftViewController_, false);
    } else if (tag == 3) {
        platform::Log("Preview double  tap");
        movePanelPreview();
    }
}

void MainViewController::movePanel(ui::PanGestureRecognizer& recognizer) {
    platform::Log("MovePanel");
    QWidget* view = recognizer.view();
    ui::RemoveAllAnimations(view);
    const QPointF velocity = recognizer.velocityInView(view);
    switch (recognizer.state()) {
    // The first velocity picks a side. A rightward drag readies the left pane unless the right one
    // is out. A leftward or still drag readies the right pane unless the left one is out. The
    // chosen pane goes to the back so the centre slides over it. With the right pane already out,
    // the centre goes to the back instead, so the right pane moves over it.
    case ui::GestureState::Began: {
        QWidget* side = nullptr;
        if (velocity.x() > 0 && !showingRightPanel_)
            side = getLeftView();
        else if (velocity.x() <= 0 && !showingLeftPanel_)
            side = getRightView();
        if (showingRightPanel_) {
            platform::Log("Begin and rightPanel");
            sendSubviewToBack(centerViewController_);
        } else if (side) {
            sendSubviewToBack(side);
        }
        break;
    }
    // On release, showPanel_ as last set by dragChanged decides the outcome. Without it,
    // everything returns home. With it, the open side settles, and the right pane grows to the
    // full preview if showPreview_ is set.
    case ui::GestureState::Ended:
        if (!showPanel_) {
            movePanelToOriginalPosition();
        } else if (showingLeftPanel_) {
            movePanelRight();
        } else if (showingRightPanel_) {
            if (showPreview_)
                movePanelPreview();
            else
                movePanelLeft();
        }
        break;
    case ui::GestureState::Changed:
        dragChanged(recognizer.translationInView(this).x(), velocity);
        // The next update brings the step since this one.
        recognizer.setTranslation(QPointF(0, 0), this);
        preVelocity_ = velocity;
        break;
    default:  // cancelled or failed: the panes stay where the last update left them
        break;
    }
}

// Applies one drag step t, the points moved since the last update. It sets showPanel_ and
// showPreview_, which the Ended case reads.
void MainViewController::dragChanged(qreal t, const QPointF& velocity) {
    const float vx = float(velocity.x());
    ScrolledImageController* centre = centerViewController_;
    const float containerWidth = _totalWidth;
    if (showingRightPanel_ && rightViewController_) {
        ScrolledImageController* m = rightViewController_;
        // The right pane counts as shown while its centre lies within the container's width. This
        // is judged from its position before this step.
        showPanel_ = std::abs(float(m->center().x())) < containerWidth;
        float x = float(m->center().x() + t);
        showPreview_ = false;
        float k = 0;
        // Past _leftLimit the pane grows toward the preview, and k is the share of difCenter
        // travelled beyond the limit. For example, limit 300, difCenter 200 and x 180 give k =
        // 0.6, which sets showPreview_. At x 80, k would be 1.1; it is capped at 1 and the pane is
        // pinned at the container's middle.
        if (x < _leftLimit) {
            if (difCenter <= 0) {
                platform::Log("ERROR! difCenter<0!!!");
                // A difCenter of zero or below is replaced by 1 so the division stays finite.
                difCenter = 1;
            }
            k = (_leftLimit - x) / difCenter;
            if (k > 1) {
                x = _totalWidth / 2;
                k = 1;
                showPreview_ = true;
            } else if (k > 0.5f) {
                showPreview_ = true;
            }
        }
        // The scale blends from 1 at k = 0 to SCALE_Preview at k = 1.
        SetScale(m, SCALE_Preview * k + 1 - k);
        // From the resting height at k = 0 to the container's middle at k = 1.
        m->setCenter(QPointF(x, _totalHeight / 2 - difCenterY + k * difCenterY));
        // q grows as the right pane moves in, and the centre shrinks toward kDepthScale with it.
        // For a 400-wide container and a 200-wide pane, x = 500 gives q = 0 and x = 300 gives q =
        // 1. Below 0 the centre's scale is left as it is.
        const float q = (containerWidth + _rightWidth / 2 - x) / _rightWidth;
        if (q > 0 && centre) SetScale(centre, kDepthScale * q + 1 - q);
        if (vx < -kFlickSpeed && state_ == STATE_PREVIEW) showPreview_ = true;
    } else if (centre) {
        const float w = float(centre->frame().width());
        // Without a right pane, the centre counts as moved aside once its centre is more than half
        // its width from its home at w/2.
        showPanel_ = std::abs(float(centre->center().x()) - w / 2) > w / 2;
    }

    // A fast flick overrides the position. From the centre, a flick either way opens the panel.
    // From the left state, a leftward flick closes it. From the preview, a rightward flick closes
    // it.
    if ((std::abs(vx) > kFlickSpeed && state_ == STATE_CENTER && !showPanel_) ||
        (vx < -kFlickSpeed && state_ == STATE_LEFT && showPanel_) ||
        (vx > kFlickSpeed && state_ == STATE_PREVIEW && showPanel_)) {
        platform::Log("inverse showPanel");
        showPanel_ = !showPanel_;
    }

    // While the left pane is out, the centre follows the finger sideways.
    if (showingLeftPanel_ && centre) {
        showPreview_ = false;
        centre->setCenter(QPointF(centre->center().x() + t, centre->center().y()));
        if (!showingRightPanel_ && centre->center().x() < _totalWidth / 2) {
            // The centre pane goes no further left than its home.
            platform::Log("reset center");
            showPanel_ = false;
            centre->setCenter(QPointF(_totalWidth / 2, centre->center().y()));
        }
        // r is the share of the container the centre still covers from the left: 1 with the centre
        // at x 0, 0 once it has slid a full width right. The left pane scales from kDepthScale up
        // to 1 as it is uncovered.
        const float r = (_totalWidth - float(centre->frame().x())) / _totalWidth;
        if (r > 0 && leftViewController_) SetScale(leftViewController_, kDepthScale * r + 1 - r);
    }
}

// Slides the centre one container width to the right, uncovering the left pane at full size.
// STATE_LEFT is set and reported only when the slide finishes.
void MainViewController::movePanelRight() {
    platform::Log("movePanelRight");
    QWidget* left = getLeftView();
    if (left) sendSubviewToBack(left);
    Changes changes;
    if (centerViewController_)
        AddFrame(changes, centerViewController_, QRectF(_totalWidth, 0, _totalWidth, _totalHeight),
                 centerViewController_->transformScale());
    AddScale(changes, leftViewController_, 1.0);
    QPointer<MainViewController> self(this);
    ui::Animate(kMoveTime, changes, [self](bool finished) {
        if (!self || !finished) return;
        self->state_ = STATE_LEFT;
        if (self->delegate_) self->delegate_->mainViewWasChanged(self, STATE_LEFT);
    });
}

void MainViewController::movePanelLeft() { movePanelLeftNoCenter(false); }

// Brings the right pane in at full size against the right edge, with its bottom at _centerBottom.
// Unless NoCenter is set, the centre is pushed back to kDepthScale. STATE_PREVIEW is set and
// reported when the slide finishes.
void MainViewController::movePanelLeftNoCenter(bool NoCenter) {
    platform::LogF("movePanelLeft, _rightHeight=%f", double(_rightHeight));
    getRightView();
    sendSubviewToBack(centerViewController_);
    Changes changes;
    AddScale(changes, rightViewController_, 1.0);
    AddFrame(changes, rightViewController_,
             QRectF(_totalWidth - _rightWidth, _centerBottom - _rightHeight, _rightWidth, _rightHeight), 1.0);
    if (!NoCenter) AddScale(changes, centerViewController_, kDepthScale);
    QPointer<MainViewController> self(this);
    ui::Animate(kMoveTime, changes, [self](bool finished) {
        if (!self || !finished) return;
        self->state_ = STATE_PREVIEW;
        if (self->delegate_) self->delegate_->mainViewWasChanged(self, STATE_PREVIEW);
    });
}

// Grows the right pane to SCALE_Preview at the container's centre. When that finishes,
// showCenterView resets the centre and removes the side panes. The delegate then gets a tag-3 tap,
// and the preview image is cleared.
void MainViewController::movePanelPreview() {
    platform::Log("movePanelPreview");
    Changes changes;
    AddScale(changes, rightViewController_, SCALE_Preview);
    if (rightViewController_)
        changes.push_back({rightViewController_, "center", QPointF(_totalWidth / 2, _totalHeight / 2)});
    // c weights the centre's depth by difCenter over the right pane's width. For example, 100 over
    // 200 gives c = 0.5 and a scale of 0.975.
    const float c = difCenter / _rightWidth;
    if (c > 0) AddScale(changes, centerViewController_, kDepthScale * c + 1 - c);
    QPointer<MainViewController> self(this);
    ui::Animate(kMoveTime, changes, [self](bool finished) {
        if (!self || !finished) return;
        self->showCenterView();
        if (self->delegate_) self->delegate_->mainViewWasTap(self, 3);
        self->setPreviewImage(platform::PlatformImage());
    });
}

void MainViewController::ReturnCenterView() { movePanelToOriginalPosition(); }

// Animates back to the centre alone. Without a right pane, the centre slides home. The left pane
// sinks back by another factor of kDepthScale. A right pane slides out past the right edge while
// the centre regains full size. resetMainView runs whether or not the animation finished.
void MainViewController::movePanelToOriginalPosition() {
    platform::Log("movePanelOriginal");
    Changes changes;
    if (!rightViewController_ && centerViewController_)
        AddFrame(changes, centerViewController_, QRectF(0, 0, _totalWidth, _totalHeight),
                 centerViewController_->transformScale());
    if (leftViewController_) AddScale(changes, leftViewController_, leftViewController_->transformScale() * kDepthScale);
    if (rightViewController_) {
        AddScale(changes, centerViewController_, 1.0);
        AddFrame(changes, rightViewController_,
                 QRectF(_totalWidth, _centerBottom - _rightHeight, _rightWidth, _rightHeight),
                 rightViewController_->transformScale());
    }
    QPointer<MainViewController> self(this);
    ui::Animate(kMoveTime, changes, [self](bool) {
        if (self) self->resetMainView();
    });
}

// Sets the centre upright and at full size without animation, then removes the side panes and
// returns to STATE_CENTER through resetMainView.
void MainViewController::showCenterView() {
    platform::Log("ShowCenterView without animation");
    if (centerViewController_) {
        centerViewController_->setTransformIdentity();
        centerViewController_->setFrame(QRectF(0, 0, _totalWidth, _totalHeight));
        centerViewController_->centerScrollViewContents();
    }
    platform::Log("showCenterView will call resetMainView");
    resetMainView();
}

// Hides the pane at once and leaves its deletion to the event loop, so work still under way in its
// calls can finish first. The pointer is cleared either way.
void MainViewController::removePane(QPointer<ScrolledImageController>& pane) {
    if (pane) {
        pane->hide();
        pane->deleteLater();
    }
    pane = nullptr;
}

// Removes both side panes, sets STATE_CENTER and reports it to the delegate. No animation is
// involved.
void MainViewController::resetMainView() {
    if (leftViewController_) {
        removePane(leftViewController_);
        showingLeftPanel_ = false;
    }
    if (rightViewController_) {
        removePane(rightViewController_);
        showingRightPanel_ = false;
    }
    state_ = STATE_CENTER;
    // The window may have been resized while the panes moved: the centre takes today's size.
    layoutSubviews();
    if (delegate_) {
        platform::Log("resetMainView will call was changed");
        delegate_->mainViewWasChanged(this, STATE_CENTER);
    }
}

// From the left state, the left and centre images are swapped and the centre is shown at once. The
// picture that was on the left thus sits in the centre before the right pane slides in.
void MainViewController::ShowPreview() {
    if (state_ == STATE_LEFT) {
        platform::Log("State is left");
        const platform::PlatformImage oldLeft = leftImage_, oldCentre = centerImage_;
        setCenterImage(oldLeft);
        setLeftImage(oldCentre);
        showCenterView();
    }
    movePanelLeft();
}

// Slides the right pane out past the right edge and restores the centre's size. When that
// finishes, the state becomes STATE_LEFT, the left pane goes behind, and the right pane and
// preview image are dropped. The delegate is not told.
void MainViewController::removePreviewFromLeft() {
    platform::Log("removePreview from Left");
    Changes changes;
    if (rightViewController_) {
        AddScale(changes, rightViewController_, 1.0);
        AddFrame(changes, rightViewController_,
                 QRectF(_totalWidth, _centerBottom - _rightHeight, _rightWidth, _rightHeight), 1.0);
        AddScale(changes, centerViewController_, 1.0);
    }
    QPointer<MainViewController> self(this);
    ui::Animate(kMoveTime, changes, [self](bool finished) {
        if (!self || !finished) return;
        self->state_ = STATE_LEFT;
        if (self->leftViewController_) self->sendSubviewToBack(self->leftViewController_);
        if (self->rightViewController_) {
            self->removePane(self->rightViewController_);
            self->showingRightPanel_ = false;
            self->setPreviewImage(platform::PlatformImage());
        }
    });
}

// The first notification only records the initial orientation as the last one. If the device is
// already in that orientation, nothing else happens.
void MainViewController::orientationDidChangeNotificationReceived(int o) {
    if (isFirstNotification) {
        isFirstNotification = false;
        lastInterfaceOrientation_ = initialInterfaceOrientation_;
        if (o == initialInterfaceOrientation_) {
            platform::Log("initial orientations");
            return;
        }
    }
    platform::LogF("orientationDidChangeNotificationReceived interfaceOrientation=%ld", long(o));
    // Face up and face down leave the layout as it is.
    if (o == ui::DeviceOrientationFaceUp || o == ui::DeviceOrientationFaceDown) {
        platform::Log("(interfaceOrientation==UIDeviceOrientationFaceUp), ignore");
        return;
    }
    if (o == lastInterfaceOrientation_) {
        platform::Log("interfaceOrientation=lastinterfaceOrientation ignore");
        return;
    }
    lastInterfaceOrientation_ = o;
    const float halfTurn = float(std::numbers::pi);
    const float quarterTurn = float(std::numbers::pi / 2);
    float angle = 0;
    // LandscapeRight turns the container by -π/2 and LandscapeLeft by +π/2, both with width and
    // height swapped. Upside down turns it by π at the initial size.
    switch (o) {
    case ui::DeviceOrientationLandscapeRight:
        _totalWidth = initialHeight_;
        _totalHeight = initialWidth_;
        angle = -quarterTurn;
        break;
    case ui::DeviceOrientationLandscapeLeft:
        _totalWidth = initialHeight_;
        _totalHeight = initialWidth_;
        angle = quarterTurn;
        break;
    case ui::DeviceOrientationPortraitUpsideDown:
        _totalWidth = initialWidth_;
        _totalHeight = initialHeight_;
        angle = halfTurn;
        break;
    // Portrait and any other orientation restore the initial size with no turn.
    default:
        _totalWidth = initialWidth_;
        _totalHeight = initialHeight_;
        break;
    }

    // The centre and bounds are set under an identity transform; only the rotation is animated.
    setTransformIdentity();
    // In preview, the centre pane is set upright over the new working area at once.
    if (state_ == STATE_PREVIEW && centerViewController_) {
        centerViewController_->setTransformIdentity();
        centerViewController_->setFrame(QRectF(0, 0, _totalWidth, _totalHeight));
    }
    // The turned container covers the area of the upright one: its bounds are the working area.
    setCenter(QPointF(initialWidth_ / 2.0, initialHeight_ / 2.0));
    setBoundsSize(QSizeF(_totalWidth, _totalHeight));
    Changes changes{{this, "rotation", double(angle)}};
    // In the left state, the left pane is turned by the same angle alongside the container.
    if (state_ == STATE_LEFT && leftViewController_) changes.push_back({leftViewController_, "rotation", double(angle)});

    QPointer<MainViewController> self(this);
    ui::Animate(kRotationTime, changes, [self](bool finished) {
        if (!self || !finished) return;
        self->rotationFinished();
    });
}

// After the turn, the centre's image is set again and its contents re-centred for the new size.
// The open side pane is then brought back into place for that size.
void MainViewController::rotationFinished() {
    if (centerViewController_) {
        centerViewController_->setImage(centerImage_);
        centerViewController_->centerScrollViewContents();
    }
    if (state_ == STATE_PREVIEW) {
        // In preview, the right pane's geometry is derived again from the centre's new bottom
        // before the pane slides back into place.
        _centerBottom = centerBottomNow();
        deriveRightPaneFields();
        movePanelLeftNoCenter(false);
        if (rightViewController_) {
            rightViewController_->setImage(previewImage_);
            rightViewController_->centerScrollViewContents();
        }
    } else if (state_ == STATE_LEFT) {
        if (leftViewController_) {
            // The pane lies upright in the turned container, over its working area.
            leftViewController_->setTransformIdentity();
            leftViewController_->setFrame(QRectF(0, 0, _totalWidth, _totalHeight));
        }
        movePanelRight();
        if (leftViewController_) {
            leftViewController_->setImage(leftImage_);
            leftViewController_->centerScrollViewContents();
        }
    }
}
