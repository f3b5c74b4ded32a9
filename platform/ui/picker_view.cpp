/*
 * Lays out one cell per row of component 0 around a fractional position, the index of the row in
 * the middle. That position is moved by drags, wheel turns and animations of the position
 * property. layoutRows places and fades each cell relative to the position, and two selection
 * lines mark the middle slot. A press, drag and release move the position from where the press
 * found it and settle on the nearest row. Wheel steps move the selection at once but tell the
 * delegate only once the wheel rests, and settleOn alone tells the delegate, only for a row other
 * than reported_.
 */
#include "platform/ui/picker_view.h"

#include "platform/ui/animation.h"
#include "platform/ui/scroll_view.h"

#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace ui {

namespace {
constexpr double kQuarterTurn = 1.5707963267948966;
constexpr double kSnapSeconds = 0.2;
constexpr int kWheelSettleMs = 300;

// Both signs count, with a small tolerance for an angle computed in floating point.
bool IsQuarterTurn(double radians) { return std::abs(std::abs(radians) - kQuarterTurn) < 1e-6; }
}  // namespace

PickerView::PickerView(const QRectF& frame, QWidget* parent) : View(frame, parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    rowsArea_ = new View(bounds(), this);
    rowsArea_->setObjectName("pickerRows");
    // The rows' area takes no input, so presses reach the picker itself.
    rowsArea_->setUserInteractionEnabled(false);
    addSubview(rowsArea_);
    // Added after the rows' area, the two lines are drawn above the rows.
    for (View** line : {&lineBefore_, &lineAfter_}) {
        *line = new View(this);
        (*line)->setObjectName("pickerSelectionLine");
        (*line)->setBackgroundColor(QColor(0, 0, 0, 60));
        (*line)->setUserInteractionEnabled(false);
        addSubview(*line);
    }
    wheelSettle_ = new QTimer(this);
    wheelSettle_->setSingleShot(true);
    wheelSettle_->setInterval(kWheelSettleMs);
    // Settles on selected_ as it is at timeout, that is, the last row the wheel reached.
    connect(wheelSettle_, &QTimer::timeout, this, [this] { settleOn(selected_); });
    layoutSubviews();
}

bool PickerView::scrollsSideways() const { return IsQuarterTurn(rotation_); }

void PickerView::setTransformRotation(double radians) {
    // Any other angle is ignored, leaving both the rotation and the bounds unchanged.
    if (radians != 0 && !IsQuarterTurn(radians)) return;  // only upright and quarter turns
    const bool wasTurned = scrollsSideways();
    rotation_ = radians;
    // The bounds swap only when moving between upright and turned: 200x50 becomes 50x200. Going
    // from +pi/2 to -pi/2 keeps the size and only reverses the row order.
    if (wasTurned != scrollsSideways()) {
        const QSizeF size = bounds().size();
        setBoundsSize(QSizeF(size.height(), size.width()));
    }
    layoutSubviews();
}

void PickerView::reloadAllComponents() {
    for (auto& cell : cells_)
        if (cell) cell->deleteLater();
    // Both vectors start empty again, so index i in each of them is row i of the new data.
    cells_.clear();
    rowViews_.clear();
    rows_ = numberOfRowsInComponent(0);
    for (long row = 0; row < rows_; ++row) {
        auto* cell = new View(rowsArea_);
        cell->setUserInteractionEnabled(false);
        // The delegate is never offered a view to reuse.
        View* view = delegate_ ? delegate_->viewForRow(this, row, 0, nullptr) : nullptr;
        if (view) {
            view->setUserInteractionEnabled(false);
            cell->addSubview(view);
        }
        cell->show();
        cells_.emplace_back(cell);
        // Null entries are kept, so the two vectors stay aligned by row.
        rowViews_.emplace_back(view);
    }
    // Keeps the selection in range: selected 7 with 5 rows becomes 4, and no rows gives 0. Setting
    // reported_ to match means a reload tells the delegate nothing.
    selected_ = reported_ = std::clamp<long>(selected_, 0, std::max<long>(rows_ - 1, 0));
    position_ = selected_;
    layoutRows();
}

long PickerView::numberOfRowsInComponent(long component) const {
    // Negative row counts from the data source count as zero.
    if (!dataSource_ || component < 0 || component >= dataSource_->numberOfComponentsInPickerView(const_cast<PickerView*>(this)))
        return 0;
    return std::max<long>(dataSource_->numberOfRowsInComponent(const_cast<PickerView*>(this), component), 0);
}

void PickerView::selectRow(long row, long component, bool animated) {
    if (component != 0 || row < 0 || row >= rows_) return;
    // Updating reported_ too means a later settle on this same row does not call the delegate.
    reported_ = row;
    scrollTo(row, animated);
}

void PickerView::scrollTo(long row, bool animated) {
    selected_ = row;
    // Stops a pending wheel settle and any running snap, so neither can override the new target.
    wheelSettle_->stop();
    RemoveAllAnimations(this);
    if (animated)
        Animate(kSnapSeconds, {{this, "position", qreal(row)}});
    else
        setPosition(row);
}

// Gives -1 when there are no rows or the component is not 0.
long PickerView::selectedRowInComponent(long component) const { return component == 0 && rows_ > 0 ? selected_ : -1; }

View* PickerView::viewForRow(long row, long component) const {
    if (component != 0 || row < 0 || row >= long(rowViews_.size())) return nullptr;
    return rowViews_[size_t(row)];
}

QList<QWidget*> PickerView::subviews() const { return findChildren<QWidget*>(Qt::FindDirectChildrenOnly); }

void PickerView::setPosition(qreal position) {
    position_ = position;
    layoutRows();
}

double PickerView::pitch() {
    const double value = delegate_ ? delegate_->rowHeightForComponent(this, 0) : 40;
    // The fallback to 40 also covers a zero or negative height, so rowAt and userDrag never divide
    // by zero.
    return value > 0 ? value : 40;
}

qreal PickerView::along(const QPointF& point) const { return scrollsSideways() ? point.x() : point.y(); }

void PickerView::layoutSubviews() {
    rowsArea_->setFrame(bounds());
    layoutRows();
}

void PickerView::layoutRows() {
    const QSizeF size = bounds().size();
    const bool sideways = scrollsSideways();
    const qreal length = sideways ? size.width() : size.height();
    const qreal across = sideways ? size.height() : size.width();
    const double step = pitch();
    const double rowWidth = delegate_ ? delegate_->rowWidthForComponent(this, 0) : across;
    const double direction = rotation_ > 0 ? -1 : 1;  // a clockwise turn puts row 0 on the right
    const qreal mid = length / 2;
    for (size_t i = 0; i < cells_.size(); ++i) {
        View* cell = cells_[i];
        if (!cell) continue;
        // With a pitch of 40 and position 2.5, row 3 of an upright picker sits 20 points below the
        // middle.
        const qreal offset = (qreal(i) - position_) * step * direction;
        const qreal centre = mid + offset;
        // A row view wider than the component takes the picker's margins beside it before it is cut.
        View* view = rowViews_[i];
        const double viewAcross = view ? (sideways ? view->frame().height() : view->frame().width()) : 0;
        // The larger of the delegate's row width and the view's own extent, capped at the picker:
        // a row width of 100, a view of 180 and a picker 150 across give 150.
        const double width = std::max(rowWidth, std::min<double>(viewAcross, across));
        const QRectF rect = sideways ? QRectF(centre - step / 2, (across - width) / 2, step, width)
                                     : QRectF((across - width) / 2, centre - step / 2, width, step);
        cell->setFrame(rect);
        if (view) {
            const QSizeF v = view->frame().size();
            // Centres the row view in its cell and keeps the view's own size.
            view->setFrame(QRectF((rect.width() - v.width()) / 2, (rect.height() - v.height()) / 2, v.width(), v.height()));
        }
        // Rows away from the middle fade, as on a wheel.
        const qreal distance = std::abs(qreal(i) - position_);
        // A distance of 0 gives alpha 1, 0.5 gives 0.725, and 1 or more gives the floor of 0.45.
        cell->setAlpha(std::clamp<qreal>(1.0 - 0.55 * distance, 0.45, 1.0));
    }
    // The lines mark the edges of the middle slot; the after line is inset by 1 so both lines fall
    // inside the slot.
    const qreal before = mid - step / 2, after = mid + step / 2;
    if (sideways) {
        lineBefore_->setFrame(QRectF(before, 0, 1, across));
        lineAfter_->setFrame(QRectF(after - 1, 0, 1, across));
    } else {
        lineBefore_->setFrame(QRectF(0, before, across, 1));
        lineAfter_->setFrame(QRectF(0, after - 1, across, 1));
    }
}

long PickerView::rowAt(const QPointF& point) {
    const double direction = rotation_ > 0 ? -1 : 1;
    const qreal length = scrollsSideways() ? bounds().width() : bounds().height();
    // Upright, 200 high, pitch 40, position 3: a point at y 150 gives 3 + 50/40 = 4.25, which
    // rounds to row 4. A row out of range gives -1.
    const long row = std::lround(position_ + (along(point) - length / 2) / pitch() * direction);
    return row >= 0 && row < rows_ ? row : -1;
}

void PickerView::settleOn(long row) {
    if (rows_ <= 0) return;
    row = std::clamp<long>(row, 0, rows_ - 1);
    scrollTo(row, true);
    // The picker always scrolls, but tells the delegate only of a row it has not reported yet.
    if (row == reported_) return;
    reported_ = row;
    if (delegate_) delegate_->didSelectRow(this, row, 0);
}

void PickerView::userPress(const QPointF& at) {
    pressed_ = true;
    dragged_ = false;
    dragAcross_ = false;
    pressAt_ = at;
    RemoveAllAnimations(this);
    // The drag is measured from the position at which the press stopped any running animation.
    pressPosition_ = position_;
}

void PickerView::userDrag(const QPointF& to) {
    if (!pressed_ || rows_ <= 0) return;
    const QPointF travelled = to - pressAt_;
    if (!dragged_) {
        // Travel below the threshold changes nothing, so a click stays a click, and userRelease
        // resolves it with rowAt.
        if (travelled.manhattanLength() < kDragStartDistance) return;
        dragged_ = true;
        // A turned picker also follows a drag across its rows (the one left to it inside an area
        // that scrolls along them): up brings the next rows.
        dragAcross_ = scrollsSideways() && std::abs(travelled.y()) > std::abs(travelled.x());
    }
    const double direction = rotation_ > 0 ? -1 : 1;
    const qreal moved = dragAcross_ ? travelled.y() * direction : along(to) - along(pressAt_);
    // The direction factors cancel for a drag across, so up (negative y) raises the position. The
    // clamp allows less than half a row of overshoot at either end, so with 5 rows -0.4 to 4.4
    // still rounds to row 0 to 4.
    setPosition(std::clamp<qreal>(pressPosition_ - moved / pitch() * direction, -0.4, qreal(rows_) - 0.6));
}

void PickerView::userRelease(const QPointF& at) {
    if (!pressed_) return;
    pressed_ = false;
    // The release point counts as a last drag step before the row is chosen.
    userDrag(at);
    const long row = dragged_ ? std::lround(position_) : rowAt(at);
    // A click off every row snaps back to the selected row and tells no one.
    if (row < 0)
        scrollTo(selected_, true);
    else
        settleOn(row);
}

void PickerView::userWheel(int steps) {
    if (rows_ <= 0 || steps == 0) return;
    const long row = std::clamp<long>(selected_ + steps, 0, rows_ - 1);
    // A turn past either end that changes nothing leaves the selection and the settle timer alone.
    if (row == selected_) return;
    scrollTo(row, true);
    wheelSettle_->start();  // told once the wheel rests
}

bool PickerView::event(QEvent* event) {
    if (event->type() == PressCancelledEvent::eventType()) {
        // The area around took the press to scroll: back to the chosen row, nothing chosen.
        if (pressed_ && dragged_) scrollTo(selected_, true);
        pressed_ = false;
        // Consumed here, so the cancellation goes no further.
        return true;
    }
    return View::event(event);
}

void PickerView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return View::mousePressEvent(event);
    userPress(event->position());
    event->accept();
}

void PickerView::mouseMoveEvent(QMouseEvent* event) {
    userDrag(event->position());
    event->accept();
}

void PickerView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return View::mouseReleaseEvent(event);
    userRelease(event->position());
    event->accept();
}

void PickerView::wheelEvent(QWheelEvent* event) {
    // A wheel scrolling the area around the picker goes on scrolling it.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* area = qobject_cast<ScrollView*>(w)) {
            if (area->isWheelScrolling()) {
                event->ignore();
                return;
            }
            break;
        }
    const QPoint delta = event->angleDelta();
    const int amount = std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y();
    wheelAccumulated_ += amount;
    // Remainders carry over: touchpad deltas of 40, 40 and 40 give one step on the third. Division
    // truncates toward zero, so a partial turn in either direction is kept.
    const int steps = wheelAccumulated_ / 120;  // one row per notch; touchpads add up small turns
    wheelAccumulated_ -= steps * 120;
    // The sign is flipped, so a positive delta moves to lower row indices.
    userWheel(-steps);
    event->accept();
}

}  // namespace ui
