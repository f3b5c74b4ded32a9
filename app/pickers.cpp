// The pickers of the Background and Foreground panels: effect type, background brightness and
// saturation; tone curve, foreground brightness and saturation. A row chosen writes one field of
// the effect parameters, updates slot MODEL_CURRENT and renders; the re-sync selects the rows that
// match the parameters.
#include "app/bundle_images.h"
#include "app/image_title.h"
#include "app/view_controller.h"
#include "engine/effect_params.h"
#include "engine/preset_library.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"

#include <QApplication>
#include <QPainter>
#include <array>
#include <cmath>

namespace {

QString Localized(const char* key) { return platform::LocalizedString(QString::fromUtf8(key)); }

QFont LabelFont() {
    QFont font = QApplication::font();
    font.setPointSizeF(12);
    return font;
}

constexpr double kTurnSideways = -1.5707963267948966;  // -pi/2

struct ValueRow {
    const char* picture;
    float value;
};
constexpr std::array<ValueRow, 5> kBackBrightRows = {
    {{"BrightOff60", -100}, {"Bright-50", -25}, {"BrightNormal", 0}, {"Bright25", 25}, {"Bright50", 75}}};
constexpr std::array<ValueRow, 4> kSaturationRows = {
    {{"Saturation0", 0}, {"Saturation50", 50}, {"Saturation100", 100}, {"Saturation125", 140}}};
constexpr std::array<ValueRow, 4> kForeBrightRows = {
    {{"Bright-50", -25}, {"BrightNormal", 0}, {"Bright25", 25}, {"Bright50", 75}}};
constexpr std::array<const char*, 6> kCurveRows = {"Curves00", "Curves01", "Curves02", "Curves03", "Curves04", "Curves05"};

template <size_t N>
std::vector<QStringList> Entries(const std::array<ValueRow, N>& rows) {
    std::vector<QStringList> entries;
    for (const ValueRow& row : rows) entries.push_back({QString::fromUtf8(row.picture)});
    return entries;
}

// The row's value, or the fallback for a row beyond the table.
template <size_t N>
float RowValue(const std::array<ValueRow, N>& rows, long row, float fallback) {
    return row >= 0 && row < long(N) ? rows[size_t(row)].value : fallback;
}

QStringList Pictures(const std::vector<QStringList>& entries) {
    QStringList pictures;
    for (const QStringList& entry : entries) pictures.push_back(entry.value(0));
    return pictures;
}

// Background brightness row of a value; the comparisons are exact, in this order.
long BackBrightnessRow(float b) {
    if (b == -100.0f) return 0;
    if (b == 0.0f) return 2;
    if (b <= -25.0f) return 1;
    if (b == 25.0f) return 3;
    if (b >= 75.0f) return 4;
    return 0;
}

long SaturationRow(float s) {
    if (s >= 140.0f) return 3;
    if (s == 100.0f) return 2;
    if (s == 50.0f) return 1;
    return 0;
}

long ForeBrightnessRow(float f) {
    if (f == 0.0f) return 1;
    if (f <= -25.0f) return 0;
    if (f == 25.0f) return 2;
    if (f >= 75.0f) return 3;
    return 0;
}

constexpr std::array<const char*, 4> kSizeTitles = {"Small", "Medium", "Large", "Giant"};
constexpr std::array<const char*, 4> kSizePictures = {"fx_small", "fx_med", "fx_lg", "fx_giant"};
constexpr std::array<float, 4> kSizeThumbX = {95, 157, 219, 281};

}  // namespace

ui::PickerView* ViewController::makePicker(int tag, const QRectF& frame, const QPointF& centre) {
    auto* picker = new ui::PickerView(frame);
    picker->setDelegate(this);
    picker->setDataSource(this);
    picker->setTag(tag);
    picker->setTransformRotation(kTurnSideways);
    picker->setCenter(centre);
    picker->setObjectName(QString("picker%1").arg(tag));
    return picker;
}

void ViewController::addPickerLabel(QWidget* parent, const char* key, const QRectF& frame) {
    auto* label = new ui::Label(frame, parent);
    label->setText(Localized(key));
    label->setAlignment(Qt::AlignCenter);
    label->setFont(LabelFont());
    label->setTextColor(Qt::black);
    label->setUserInteractionEnabled(false);
    if (auto* view = qobject_cast<ui::View*>(parent)) view->addSubview(label);
}

void ViewController::addRowPictures(ui::PickerView*, std::vector<ui::ImageView*>& items, const QStringList& pictures,
                                    const QString& directory, const QSizeF& size) {
    if (!pickerRowModels_) {
        pickerRowModels_ = new ui::View(this);
        pickerRowModels_->setObjectName("pickerRowModels");
        pickerRowModels_->hide();
    }
    for (const QString& picture : pictures) {
        auto* view = new ui::ImageView(BundleImageNamed(picture, directory), pickerRowModels_);
        view->setFrame(QRectF(QPointF(0, 0), size));
        items.push_back(view);
    }
}

int ViewController::setupPickersBackgeound(int x) {
    if (!_backgroundPanel) return x + 528;
    ui::View* inner = _backgroundPanel->innerPanel();

    // Effect type: the picture above its title.
    _backgroundPicker = makePicker(1, QRectF(0, 10, 65, 80), QPointF(40, 40));
    _backgroundPickerItems.clear();
    _backgroundPickerNames.clear();
    for (const PresetEntry& entry : EffectTypeRows())
        _backgroundPickerNames.push_back(
            {QString::fromUtf8(entry.picture), QString::fromUtf8(entry.file), Localized(entry.title)});
    addRowPictures(_backgroundPicker, _backgroundPickerItems, Pictures(_backgroundPickerNames), "Presets",
                   QSizeF(60, 65));
    for (size_t i = 0; i < _backgroundPickerItems.size(); ++i) {
        _backgroundPickerItems[i]->setContentMode(ui::ContentMode::Top);
        auto* title = new ui::Label(QRectF(0, 52, 60, 15), _backgroundPickerItems[i]);
        title->setText(_backgroundPickerNames[i].value(2));
        title->setFont(LabelFont());
        title->setAlignment(Qt::AlignCenter);
        _backgroundPickerItems[i]->addSubview(title);
    }
    inner->addSubview(_backgroundPicker);
    _backgroundPicker->reloadAllComponents();
    addPickerLabel(inner, "Effect Type", QRectF(15, 75, 80, 14));

    // The size thumbs, with the strip's thumb size.
    for (size_t i = 0; i < kSizeTitles.size(); ++i)
        addOneThumb(inner, &ViewController::pressBackground, float(x) + kSizeThumbX[i], kSizePictures[i],
                    Localized(kSizeTitles[i]), "UI_ICONS");

    _backgroundBrightPicker = makePicker(3, QRectF(353, 10, 60, 80), QPointF(393, 40));
    _backgroundBrightPickerItems.clear();
    _backgroundBrightPickerNames = Entries(kBackBrightRows);
    addRowPictures(_backgroundBrightPicker, _backgroundBrightPickerItems, Pictures(_backgroundBrightPickerNames),
                   "UI_ICONS", QSizeF(60, 60));
    inner->addSubview(_backgroundBrightPicker);
    _backgroundBrightPicker->reloadAllComponents();
    addPickerLabel(inner, "Back Bright", QRectF(353, 75, 80, 14));

    _backgroundSaturationPicker = makePicker(4, QRectF(438, 10, 60, 80), QPointF(478, 40));
    _backgroundSaturationPickerItems.clear();
    _backgroundSaturationPickerNames = Entries(kSaturationRows);
    addRowPictures(_backgroundSaturationPicker, _backgroundSaturationPickerItems,
                   Pictures(_backgroundSaturationPickerNames), "UI_ICONS", QSizeF(60, 60));
    inner->addSubview(_backgroundSaturationPicker);
    _backgroundSaturationPicker->reloadAllComponents();
    addPickerLabel(inner, "Saturation", QRectF(438, 75, 80, 14));
    return x + 528;
}

int ViewController::setupPickersForeground(int x) {
    if (!_foregroundPanel) return x + 260;
    ui::View* inner = _foregroundPanel->innerPanel();

    _curvesPicker = makePicker(5, QRectF(0, 10, 60, 80), QPointF(40, 40));
    _curvesPickerItems.clear();
    _curvesPickerNames.clear();
    for (const char* picture : kCurveRows) _curvesPickerNames.push_back({QString::fromUtf8(picture)});
    addRowPictures(_curvesPicker, _curvesPickerItems, Pictures(_curvesPickerNames), "UI_ICONS", QSizeF(40, 40));
    inner->addSubview(_curvesPicker);
    _curvesPicker->reloadAllComponents();
    addPickerLabel(inner, "Curves", QRectF(0, 75, 80, 14));

    _foregroundBrightPicker = makePicker(6, QRectF(85, 10, 60, 80), QPointF(125, 40));
    _foregroundBrightPickerItems.clear();
    _foregroundBrightPickerNames = Entries(kForeBrightRows);
    addRowPictures(_foregroundBrightPicker, _foregroundBrightPickerItems, Pictures(_foregroundBrightPickerNames),
                   "UI_ICONS", QSizeF(40, 40));
    inner->addSubview(_foregroundBrightPicker);
    _foregroundBrightPicker->reloadAllComponents();
    addPickerLabel(inner, "Face Bright", QRectF(85, 75, 80, 14));

    _foregroundSaturationPicker = makePicker(7, QRectF(170, 10, 60, 80), QPointF(210, 40));
    _foregroundSaturationPickerItems.clear();
    _foregroundSaturationPickerNames = Entries(kSaturationRows);
    addRowPictures(_foregroundSaturationPicker, _foregroundSaturationPickerItems,
                   Pictures(_foregroundSaturationPickerNames), "UI_ICONS", QSizeF(40, 40));
    inner->addSubview(_foregroundSaturationPicker);
    _foregroundSaturationPicker->reloadAllComponents();
    addPickerLabel(inner, "Saturation", QRectF(170, 75, 80, 14));
    return x + 260;
}

ui::PickerView* ViewController::pickerWithTag(int tag) const {
    switch (tag) {
        case 1: return _backgroundPicker;
        case 3: return _backgroundBrightPicker;
        case 4: return _backgroundSaturationPicker;
        case 5: return _curvesPicker;
        case 6: return _foregroundBrightPicker;
        case 7: return _foregroundSaturationPicker;
        default: return nullptr;
    }
}

std::vector<ui::ImageView*>* ViewController::rowPicturesOfTag(int tag) {
    switch (tag) {
        case 1: return &_backgroundPickerItems;
        case 3: return &_backgroundBrightPickerItems;
        case 4: return &_backgroundSaturationPickerItems;
        case 5: return &_curvesPickerItems;
        case 6: return &_foregroundBrightPickerItems;
        case 7: return &_foregroundSaturationPickerItems;
        default: return nullptr;
    }
}

long ViewController::numberOfComponentsInPickerView(ui::PickerView*) { return 1; }

long ViewController::numberOfRowsInComponent(ui::PickerView* picker, long) {
    const std::vector<ui::ImageView*>* items = rowPicturesOfTag(picker->tag());
    return items ? long(items->size()) : 0;
}

double ViewController::rowHeightForComponent(ui::PickerView* picker, long) { return picker->tag() == 5 ? 40 : 60; }

double ViewController::rowWidthForComponent(ui::PickerView* picker, long) { return picker->tag() == 5 ? 40 : 60; }

ui::View* ViewController::viewForRow(ui::PickerView* picker, long row, long, ui::View*) {
    platform::Log("pickerView>>>>");
    // The picker's selection lines are hidden: the row in the middle is the choice.
    const QList<QWidget*> subviews = picker->subviews();
    if (subviews.size() >= 2)
        subviews[1]->hide();
    else
        platform::LogF("pickerView thePickerView.subviews.count= %lu", static_cast<unsigned long>(subviews.size()));
    if (subviews.size() >= 3)
        subviews[2]->hide();
    else
        platform::LogF("pickerView thePickerView.subviews.count= %lu", static_cast<unsigned long>(subviews.size()));
    platform::Log("pickerView>>>> 2");
    const std::vector<ui::ImageView*>* items = rowPicturesOfTag(picker->tag());
    if (!items || row < 0 || row >= long(items->size())) return nullptr;

    // A snapshot of the row picture at the screen's scale.
    ui::ImageView* model = (*items)[size_t(row)];
    const double scale = std::max(1.0, platform::MainScreenScale());
    const QSizeF size = model->bounds().size();
    QImage snapshot(QSize(int(std::ceil(size.width() * scale)), int(std::ceil(size.height() * scale))),
                    QImage::Format_ARGB32_Premultiplied);
    snapshot.fill(Qt::transparent);
    {
        QPainter painter(&snapshot);
        painter.scale(scale, scale);
        model->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    auto* view = new ui::ImageView(platform::PlatformImage(snapshot, scale));
    view->setUserInteractionEnabled(false);
    return view;
}

void ViewController::didSelectRow(ui::PickerView* picker, long row, long) {
    platform::Log("pickerView didSelectRow");
    const std::shared_ptr<ModelParams>& slot = model_[MODEL_CURRENT];
    EffectParams& p = *_CurrentParams;
    const auto clearPreset = [&] {
        slot->setPreset(std::nullopt);
        _curPreset = QString();
    };
    switch (picker->tag()) {
        case 1:
            platform::LogF("selected Background is is %ld", row);
            p.backEffect = int32_t(row);
            _curPreset = row >= 0 && row < long(_backgroundPickerNames.size()) ? _backgroundPickerNames[size_t(row)].value(1)
                                                                               : QString();
            slot->setPreset(_curPreset.isNull() ? std::nullopt : std::optional(_curPreset.toStdString()));
            slot->setSize(curSize().toStdString());
            slot->setSharpness(_curSharpness.toStdString());
            slot->setWasChanged(true);
            break;
        case 3:
            platform::LogF("selected Background Bright is is %ld", row);
            p.backBrightness = RowValue(kBackBrightRows, row, 0);
            slot->setWasChanged(true);
            clearPreset();
            break;
        case 4:
            platform::LogF("selected Background Saturation is is %ld", row);
            p.backSaturation = RowValue(kSaturationRows, row, 100);
            slot->setWasChanged(true);
            clearPreset();
            break;
        case 5:
            platform::LogF("selected Curves is is %ld", row);
            p.useCurves = int32_t(row);
            clearPreset();
            break;
        case 6:
            platform::LogF("selected Foreground Bright is is %ld", row);
            p.foreBrightness = RowValue(kForeBrightRows, row, 0);
            clearPreset();
            break;
        case 7:
            platform::LogF("selected Foreground Saturation is is %ld", row);
            p.foreSaturation = RowValue(kSaturationRows, row, 100);
            clearPreset();
            break;
        default:
            break;
    }
    if (presetsPanel_) ImageTitle::makeAllSubviewCheckable(presetsPanel_->innerPanel(), true, false);
    if (_OriginalButton) _OriginalButton->setIsChecked(false);
    ProcessPresetOnly();
}

void ViewController::setPickersValues() {
    platform::Log("setPickersValues>>>");
    const std::shared_ptr<ModelParams>& m = model_[MODEL_CURRENT];
    const EffectParams& p = *_CurrentParams;
    // A value beyond the rows (from a preset file) leaves the picker where it is.
    const auto select = [](ui::PickerView* picker, long row) {
        if (!picker) return;
        if (row < 0 || row >= picker->numberOfRowsInComponent(0)) {
            platform::LogF("setPickersValues: no row %ld in picker %d", row, picker->tag());
            return;
        }
        picker->selectRow(row, 0, false);
    };
    select(_backgroundPicker, p.backEffect);
    if (_backgroundPanel) {
        QWidget* inner = _backgroundPanel->innerPanel();
        ImageTitle::makeAllSubviewCheckable(inner, true, false);
        for (const char* size : kSizeTitles)
            if (m->size() == size) {
                ImageTitle::checkSubviewWithIdentifier(inner, true, Localized(size));
                break;
            }
    }
    select(_backgroundBrightPicker, BackBrightnessRow(p.backBrightness));
    select(_backgroundSaturationPicker, SaturationRow(p.backSaturation));
    select(_curvesPicker, p.useCurves);
    select(_foregroundBrightPicker, ForeBrightnessRow(p.foreBrightness));
    select(_foregroundSaturationPicker, SaturationRow(p.foreSaturation));
}
