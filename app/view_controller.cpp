#include "app/view_controller.h"

#include "app/bundle_images.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"

#include <QApplication>
#include <QPainter>

namespace {

// The toolbar: its pattern picture tiled behind the buttons.
class Toolbar : public ui::View {
public:
    explicit Toolbar(QWidget* parent) : ui::View(parent) {
        setObjectName("toolbar");
        pattern_ = BundleImageNamed("toolbar");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (pattern_.isNull()) {
            painter.fillRect(rect(), QColor(246, 246, 248));
        } else {
            QImage tile = pattern_.uprightBitmap();
            const QSizeF points = pattern_.size();
            tile = tile.scaled(QSize(int(points.width()), int(points.height())), Qt::IgnoreAspectRatio,
                               Qt::SmoothTransformation);
            painter.fillRect(rect(), QBrush(tile));
        }
        painter.setPen(QColor(0, 0, 0, 40));
        painter.drawLine(0, 0, width(), 0);
    }

private:
    platform::PlatformImage pattern_;
};

}  // namespace

ViewController* EditorScreen() { return dynamic_cast<ViewController*>(_EditorInstance.load()); }

ViewController::ViewController(QWidget* parent) : ui::View(parent) {
    setObjectName("editingScreen");
    viewDidLoad();
}

ViewController::~ViewController() {
    EditorLink* self = this;
    _EditorInstance.compare_exchange_strong(self, nullptr);
}

void ViewController::viewDidLoad() {
    setBackgroundColor(QColor(242, 242, 247));
    toolbar_ = new Toolbar(this);
    _EditorInstance = this;
    mainViewController_ = new MainViewController(this);
    mainViewController_->setDelegate(this);
    lockView_ = new ui::BusyOverlay(this);
    layoutSubviews();
}

void ViewController::layoutSubviews() {
    const qreal w = width(), h = height();
    toolbar_->setFrame(QRectF(0, h - kToolbarHeight, w, kToolbarHeight));
    mainViewController_->setFrame(QRectF(0, 0, w, std::max<qreal>(h - kToolbarHeight, 0)));
}

void ViewController::ShowProgress() {
    if (!progressView_) {
        const QRectF bar = toolbar_->frame();
        const qreal H = bar.height();
        progressView_ = new ui::ProgressView(QRectF(bar.x() + 1.25 * H, bar.y() + 0.7 * H + 3, bar.width() - 2.5 * H, H), this);
        progressView_->setObjectName("progressView");
        addSubview(progressView_);
        bringSubviewToFront(progressView_);
        progressView_->setProgress(0, false);
        setButtonsVisible(false);
        progressText_ = new ui::Label(QRectF(bar.x() + 1.25 * H, bar.y(), bar.width() - 2.5 * H, 0.7 * H), this);
        progressText_->setObjectName("progressText");
        addSubview(progressText_);
        bringSubviewToFront(progressText_);
        progressText_->setAlignment(Qt::AlignCenter);
        progressText_->setTextColor(QColor(0, 0, 255));
        QFont font = QApplication::font();
        font.setPointSizeF(12);
        progressText_->setFont(font);
        progressText_->setText("Rendering...");
        return;
    }
    QPointer<ViewController> self(this);
    platform::DispatchAsyncMain([self] {
        if (!self || !self->progressView_) return;
        self->progressView_->show();
        self->bringSubviewToFront(self->progressView_);
        self->progressView_->setProgress(0, false);
        self->setButtonsVisible(false);
        self->progressText_->show();
        self->bringSubviewToFront(self->progressText_);
        self->progressText_->setText("Rendering...");
    });
}

void ViewController::HideProgress() {
    if (!progressView_) return;
    progressView_->hide();
    if (progressText_) progressText_->hide();
}

void ViewController::setButtonsVisible(bool visible) {
    buttonsEnabled_ = visible;
    for (QObject* child : toolbar_->children())
        if (auto* control = qobject_cast<ui::Control*>(child)) control->setEnabled(visible);
}

void ViewController::setCurSize(const std::string& size) {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    curSize_ = size;
}

QString ViewController::curSize() const {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    return QString::fromStdString(curSize_);
}

void ViewController::mainViewWasChanged(MainViewController*, int newState) {
    platform::LogF("mainViewWasChanged %d", newState);
}

void ViewController::mainViewWasTap(MainViewController*, long Tap) { platform::LogF("mainViewWasTap %ld", Tap); }
