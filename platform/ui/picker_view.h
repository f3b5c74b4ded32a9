#pragma once
// A picker of rows that scroll and snap to the row in the middle, with a data source for the row
// counts and a delegate for the row pitch, the row views and the user's choice. A quarter turn of
// the picker lays the rows sideways (row 0 on the left for a turn of -pi/2); its row views are drawn
// upright, as a turned picker shows rows that its delegate turned back.
// The data source and delegate members are named after the keyword that tells them apart.
#include "platform/ui/view.h"

#include <QPointer>
#include <vector>

class QTimer;

namespace ui {

class PickerView;

class PickerViewDataSource {
public:
    virtual ~PickerViewDataSource() = default;
    virtual long numberOfComponentsInPickerView(PickerView* picker) = 0;
    virtual long numberOfRowsInComponent(PickerView* picker, long component) = 0;
};

class PickerViewDelegate {
public:
    virtual ~PickerViewDelegate() = default;
    // The distance between two rows along the scrolling direction.
    virtual double rowHeightForComponent(PickerView* picker, long component) = 0;
    // The row's extent across the scrolling direction.
    virtual double rowWidthForComponent(PickerView* picker, long component) = 0;
    // A view for the row (the picker takes ownership), or null for an empty row.
    virtual View* viewForRow(PickerView* picker, long row, long component, View* reusingView) = 0;
    // The user has settled on a row.
    virtual void didSelectRow(PickerView* picker, long row, long component) = 0;
};

class PickerView : public View {
    Q_OBJECT
    Q_PROPERTY(qreal position READ position WRITE setPosition)
public:
    explicit PickerView(const QRectF& frame = {}, QWidget* parent = nullptr);

    void setDataSource(PickerViewDataSource* dataSource) { dataSource_ = dataSource; }
    void setDelegate(PickerViewDelegate* delegate) { delegate_ = delegate; }
    PickerViewDataSource* dataSource() const { return dataSource_; }
    PickerViewDelegate* delegate() const { return delegate_; }

    // 0 or a quarter turn (+-pi/2); the frame becomes the turned extent about the same centre.
    void setTransformRotation(double radians);
    double transformRotation() const { return rotation_; }
    bool scrollsSideways() const;

    // Asks the data source and the delegate again for every row; the picker lays out component 0.
    void reloadAllComponents();
    // Selects a row without telling the delegate; a row that does not exist is ignored.
    void selectRow(long row, long component, bool animated);
    long selectedRowInComponent(long component) const;
    long numberOfRowsInComponent(long component) const;
    // The row view the picker shows for a row (after a reload), or null.
    View* viewForRow(long row, long component) const;
    // Direct subviews in order: the rows' area, then the two selection lines.
    QList<QWidget*> subviews() const;

    qreal position() const { return position_; }
    void setPosition(qreal position);

    // The user's gestures, also used by tests: a press, drag and release at points of the picker,
    // and a wheel turn by steps (one row each). A drag is one once it has travelled
    // kDragStartDistance; a turned picker follows it along or across its rows, whichever way it
    // first travelled further.
    void userPress(const QPointF& at);
    void userDrag(const QPointF& to);
    void userRelease(const QPointF& at);
    void userWheel(int steps);

protected:
    void layoutSubviews() override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    double pitch();
    qreal along(const QPointF& point) const;
    long rowAt(const QPointF& point);
    void scrollTo(long row, bool animated);
    void settleOn(long row);
    void layoutRows();

    PickerViewDataSource* dataSource_ = nullptr;
    PickerViewDelegate* delegate_ = nullptr;
    double rotation_ = 0;
    View* rowsArea_;
    View* lineBefore_;
    View* lineAfter_;
    std::vector<QPointer<View>> cells_;
    std::vector<QPointer<View>> rowViews_;
    long rows_ = 0;
    long selected_ = 0;
    long reported_ = 0;  // the row the delegate was last told of, or that the program selected
    int wheelAccumulated_ = 0;
    qreal position_ = 0;
    bool pressed_ = false;
    bool dragged_ = false;
    bool dragAcross_ = false;  // a turned picker dragged across its rows
    QPointF pressAt_;
    qreal pressPosition_ = 0;
    QTimer* wheelSettle_;
};

}  // namespace ui
