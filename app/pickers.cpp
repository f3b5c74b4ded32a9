// The pickers of the Background and Foreground panels: effect type, background brightness and
// saturation; tone curve, foreground brightness and saturation. A row chosen writes one field of
// the effect parameters, updates slot MODEL_CURRENT and renders; the re-sync selects the rows that
// match the parameters.
#include "app/bundle_images.h"
#include "app/image_title.h"
#include "app/view_controller.h"
#include "engine/effect_params.h"
#include "engine/preset_library.h"
#include "engine/render_state.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/ui/appearance.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <array>
#include <cmath>

namespace {

// Looks the key up, read as UTF-8, in the localized strings; used for picker labels, size titles
// and effect-type titles.
QString Localized(const char* key) { return platform::LocalizedString(QString::fromUtf8(key)); }

// The system font of 12 points, made smaller (down to 9 points) where the text would be cut by
// the label's frame.
QFont LabelFont(const QString& text, const QSizeF& frame) {
    QFont font = QApplication::font();
    // Tries 12, 11.5, … down to 9 points, seven sizes; the first that fits both the frame's width
    // and height wins. If none fits, the loop ends with the font set to 9 points, the last size
    // tried.
    for (double points = 12; points >= 9; points -= 0.5) {
        font.setPointSizeF(points);
        const QFontMetricsF metrics(font);
        if (metrics.horizontalAdvance(text) <= frame.width() && metrics.height() <= frame.height()) break;
    }
    return font;
}

// The rotation given to every picker so its wheel runs sideways in the panel; the layout's frame
// is taken before this turn and its centre after it.
constexpr double kTurnSideways = -1.5707963267948966;  // -pi/2

// One row of a value picker: the picture's name and the parameter value written when that row is
// chosen.
struct ValueRow {
    const char* picture;
    float value;
};
// Table order is the picker's row order, so row 2 writes 0. Picture names and values differ
// (Bright50 writes 75), so BackBrightnessRow maps a value back by these numbers, not by the names.
constexpr std::array<ValueRow, 5> kBackBrightRows = {
    {{"BrightOff60", -100}, {"Bright-50", -25}, {"BrightNormal", 0}, {"Bright25", 25}, {"Bright50", 75}}};
// Shared by the background and foreground saturation pickers (tags 4 and 7); row 3 writes 140.
constexpr std::array<ValueRow, 4> kSaturationRows = {
    {{"Saturation0", 0}, {"Saturation50", 50}, {"Saturation100", 100}, {"Saturation125", 140}}};
// The background table without its first row, so the same value sits one row lower here: 25 is row
// 3 there and row 2 here.
constexpr std::array<ValueRow, 4> kForeBrightRows = {
    {{"Bright-50", -25}, {"BrightNormal", 0}, {"Bright25", 25}, {"Bright50", 75}}};
// The curves picker writes its row index straight into useCurves, so these rows carry only
// pictures.
constexpr std::array<const char*, 6> kCurveRows = {"Curves00", "Curves01", "Curves02", "Curves03", "Curves04", "Curves05"};

// One single-entry list per row, holding the picture name, in table order.
template <size_t N>
std::vector<QStringList> Entries(const std::array<ValueRow, N>& rows) {
    std::vector<QStringList> entries;
    for (const ValueRow& row : rows) entries.push_back({QString::fromUtf8(row.picture)});
    return entries;
}

// A picker's row entries: the picture's name first; for the effect type its preset file and title.
std::vector<QStringList> RowEntries(int tag) {
    std::vector<QStringList> entries;
    // Tags with no case, such as 2, get an empty list, and their picker would show no rows.
    switch (tag) {
        case 1:
            // Each effect-type entry is picture, preset file, localized title; didSelectRow reads
            // index 1 and addPicker index 2.
            for (const PresetEntry& entry : EffectTypeRows())
                entries.push_back({QString::fromUtf8(entry.picture), QString::fromUtf8(entry.file), Localized(entry.title)});
            return entries;
        case 3: return Entries(kBackBrightRows);
        case 4:
        case 7: return Entries(kSaturationRows);
        case 5:
            for (const char* picture : kCurveRows) entries.push_back({QString::fromUtf8(picture)});
            return entries;
        case 6: return Entries(kForeBrightRows);
        default: return entries;
    }
}

// Where a picker sits in its panel (frame before the quarter turn, centre after it), its row
// pictures and its label.
struct PickerLayout {
    // The same numbers as the case labels in RowEntries, pickerMembersOfTag and didSelectRow.
    int tag;
    QRectF frame;
    QPointF centre;
    const char* directory;
    // Frame given to each row's picture view; viewForRow takes its snapshot at this size.
    QSizeF rowSize;
    bool titledRows;  // the picture aligned to the top above its title
    // The pictures' ink in the label colour (the curves lie on a white card of their own, the
    // effect types are photos).
    bool inkInLabelColor;
    const char* label;
    QRectF labelFrame;
};
// Tags 1, 3 and 4 are built into the background panel and 5, 6 and 7 into the foreground panel, so
// the x coordinates start again at 0 with tag 5.
constexpr PickerLayout kPickerLayouts[] = {
    {1, {0, 10, 65, 80}, {40, 40}, "Presets", {60, 65}, true, false, "Effect Type", {15, 75, 80, 14}},
    {3, {353, 10, 60, 80}, {393, 40}, "UI_ICONS", {60, 60}, false, true, "Back Bright", {353, 75, 80, 14}},
    {4, {438, 10, 60, 80}, {478, 40}, "UI_ICONS", {60, 60}, false, true, "Saturation", {438, 75, 80, 14}},
    {5, {0, 10, 60, 80}, {40, 40}, "UI_ICONS", {40, 40}, false, false, "Curves", {0, 75, 80, 14}},
    {6, {85, 10, 60, 80}, {125, 40}, "UI_ICONS", {40, 40}, false, true, "Face Bright", {85, 75, 80, 14}},
    {7, {170, 10, 60, 80}, {210, 40}, "UI_ICONS", {40, 40}, false, true, "Saturation", {170, 75, 80, 14}},
};

// Linear search of the layouts; null for any other tag, which makes addPicker build nothing.
const PickerLayout* LayoutOfTag(int tag) {
    for (const PickerLayout& layout : kPickerLayouts)
        if (layout.tag == tag) return &layout;
    return nullptr;
}

// Loads the named picture from the layout's directory; rows marked inkInLabelColor are recoloured
// with the screen's current label colour, which recolorPickerRows applies again later.
platform::PlatformImage RowPicture(const PickerLayout& layout, const QString& name, const QWidget* screen) {
    const platform::PlatformImage picture = BundleImageNamed(name, layout.directory);
    return layout.inkInLabelColor ? InkInColor(picture, ui::LabelColorOf(screen)) : picture;
}

// The row's value, or the fallback for a row beyond the table.
template <size_t N>
float RowValue(const std::array<ValueRow, N>& rows, long row, float fallback) {
    // Example: with the four saturation rows, row 5 and row -1 both give the fallback, 100 in
    // didSelectRow.
    return row >= 0 && row < long(N) ? rows[size_t(row)].value : fallback;
}

// Background brightness row of a value; the comparisons are exact, in this order.
long BackBrightnessRow(float b) {
    // -100 gives row 0, 0 gives 2, -25 or -60 give 1, 25 gives 3, 75 or 90 give 4; a value
    // between, such as 10, -10 or 50, falls to row 0.
    if (b == -100.0f) return 0;
    if (b == 0.0f) return 2;
    if (b <= -25.0f) return 1;
    if (b == 25.0f) return 3;
    if (b >= 75.0f) return 4;
    return 0;
}

long SaturationRow(float s) {
    // 140 and above give row 3, exactly 100 row 2, exactly 50 row 1, and every other value, such
    // as 0, 75 or 120, row 0.
    if (s >= 140.0f) return 3;
    if (s == 100.0f) return 2;
    if (s == 50.0f) return 1;
    return 0;
}

long ForeBrightnessRow(float f) {
    // 0 gives row 1, -25 and below row 0, exactly 25 row 2, 75 and above row 3; anything else,
    // such as 50, gives row 0.
    if (f == 0.0f) return 1;
    if (f <= -25.0f) return 0;
    if (f == 25.0f) return 2;
    if (f >= 75.0f) return 3;
    return 0;
}

// The three size tables run in parallel by index. The titles are both localization keys and the
// size strings setPickersValues compares with the model's size.
constexpr std::array<const char*, 4> kSizeTitles = {"Small", "Medium", "Large", "Giant"};
constexpr std::array<const char*, 4> kSizePictures = {"fx_small", "fx_med", "fx_lg", "fx_giant"};
// Offsets from the x given to setupPickersBackgeound, 62 apart: thumb 0 at x+95, thumb 3 at x+281.
constexpr std::array<float, 4> kSizeThumbX = {95, 157, 219, 281};

}  // namespace

void ViewController::addPickerLabel(QWidget* parent, const char* key, const QRectF& frame) {
    auto* label = new ui::Label(frame, parent);
    label->setText(Localized(key));
    label->setAlignment(Qt::AlignCenter);
    // The font is fitted after the localized text is set, since the translation's width decides
    // the size.
    label->setFont(LabelFont(label->text(), frame.size()));
    label->setTextColor(QColor());  // the label colour of the appearance
    label->setUserInteractionEnabled(false);
    // Only a ui::View parent gets the label added as a subview.
    if (auto* view = qobject_cast<ui::View*>(parent)) view->addSubview(label);
}

// Bundles one picker's three members (view, row pictures, row entries), so that writing through
// the result fills the controller's own members; nullopt for tags with no picker.
std::optional<ViewController::PickerMembers> ViewController::pickerMembersOfTag(int tag) {
    switch (tag) {
        case 1: return PickerMembers{_backgroundPicker, _backgroundPickerItems, _backgroundPickerNames};
        case 3: return PickerMembers{_backgroundBrightPicker, _backgroundBrightPickerItems, _backgroundBrightPickerNames};
        case 4:
            return PickerMembers{_backgroundSaturationPicker, _backgroundSaturationPickerItems,
                                 _backgroundSaturationPickerNames};
        case 5: return PickerMembers{_curvesPicker, _curvesPickerItems, _curvesPickerNames};
        case 6: return PickerMembers{_foregroundBrightPicker, _foregroundBrightPickerItems, _foregroundBrightPickerNames};
        case 7:
            return PickerMembers{_foregroundSaturationPicker, _foregroundSaturationPickerItems,
                                 _foregroundSaturationPickerNames};
        default: return std::nullopt;
    }
}

// Makes the picker of the tag turned sideways, its row pictures and entries, then adds it and its label.
void ViewController::addPicker(ui::View* inner, int tag) {
    const PickerLayout* layout = LayoutOfTag(tag);
    const std::optional<PickerMembers> members = pickerMembersOfTag(tag);
    if (!layout || !members) return;

    auto* picker = new ui::PickerView(layout->frame);
    picker->setDelegate(this);
    picker->setDataSource(this);
    picker->setTag(tag);
    picker->setTransformRotation(kTurnSideways);
    picker->setCenter(layout->centre);
    picker->setObjectName(QString("picker%1").arg(tag));
    // Stored before the rows are made, so pickerWithTag and the data-source methods find this
    // picker.
    members->picker = picker;

    // One hidden holder shared by every picker's row pictures: they are never shown themselves,
    // only rendered into snapshots by viewForRow.
    if (!pickerRowModels_) {
        pickerRowModels_ = new ui::View(this);
        pickerRowModels_->setObjectName("pickerRowModels");
        pickerRowModels_->hide();
    }
    // Both lists are refilled, so calling this again for a tag replaces its row entries and
    // pictures.
    members->items.clear();
    members->names = RowEntries(tag);
    for (const QStringList& entry : members->names) {
        auto* view = new ui::ImageView(RowPicture(*layout, entry.value(0), this), pickerRowModels_);
        view->setFrame(QRectF(QPointF(0, 0), layout->rowSize));
        if (layout->titledRows) {
            view->setContentMode(ui::ContentMode::Top);
            auto* title = new ui::Label(QRectF(0, 52, 60, 15), view);
            title->setText(entry.value(2));
            title->setFont(LabelFont(title->text(), title->bounds().size()));
            title->setAlignment(Qt::AlignCenter);
            view->addSubview(title);
        }
        members->items.push_back(view);
    }
    inner->addSubview(picker);
    // Reloaded only after the items are filled, since numberOfRowsInComponent counts them.
    picker->reloadAllComponents();
    addPickerLabel(inner, layout->label, layout->labelFrame);
}

void ViewController::recolorPickerRows() {
    for (const PickerLayout& layout : kPickerLayouts) {
        const std::optional<PickerMembers> members = pickerMembersOfTag(layout.tag);
        // Skips pickers whose pictures keep their own colours, and pickers not built yet.
        if (!layout.inkInLabelColor || !members || !members->picker) continue;
        // Bounded by both lists, which addPicker fills together, one item per entry.
        for (size_t i = 0; i < members->items.size() && i < members->names.size(); ++i)
            members->items[i]->setImage(RowPicture(layout, members->names[i].value(0), this));
        // The reload makes the wheel take new snapshots of the recoloured models.
        members->picker->reloadAllComponents();
    }
}

int ViewController::setupPickersBackgeound(int x) {
    // Returns x advanced by 528 whether or not the panel exists, so the positions after it stay
    // the same.
    if (!_backgroundPanel) return x + 528;
    ui::View* inner = _backgroundPanel->innerPanel();
    addPicker(inner, 1);
    // The size thumbs, with the strip's thumb size.
    for (size_t i = 0; i < kSizeTitles.size(); ++i)
        addOneThumb(inner, &ViewController::pressBackground, float(x) + kSizeThumbX[i], kSizePictures[i],
                    Localized(kSizeTitles[i]), "UI_ICONS");
    // Brightness and saturation are added after the effect type and the size thumbs.
    addPicker(inner, 3);
    addPicker(inner, 4);
    return x + 528;
}

int ViewController::setupPickersForeground(int x) {
    // Like the background setup: x advanced by 260 even without the panel.
    if (!_foregroundPanel) return x + 260;
    for (int tag : {5, 6, 7}) addPicker(_foregroundPanel->innerPanel(), tag);
    return x + 260;
}

ui::PickerView* ViewController::pickerWithTag(int tag) const {
    // const_cast only to reuse pickerMembersOfTag; the members are read here, not written.
    const std::optional<PickerMembers> members = const_cast<ViewController*>(this)->pickerMembersOfTag(tag);
    return members ? members->picker.data() : nullptr;
}

std::vector<ui::ImageView*>* ViewController::rowPicturesOfTag(int tag) {
    const std::optional<PickerMembers> members = pickerMembersOfTag(tag);
    return members ? &members->items : nullptr;
}

// Every picker has one wheel.
long ViewController::numberOfComponentsInPickerView(ui::PickerView*) { return 1; }

long ViewController::numberOfRowsInComponent(ui::PickerView* picker, long) {
    // The row count is the number of row pictures addPicker built; 0 before it runs or for an
    // unknown tag.
    const std::vector<ui::ImageView*>* items = rowPicturesOfTag(picker->tag());
    return items ? long(items->size()) : 0;
}

// Tag 5, the curves, uses 40-point rows; every other picker uses 60.
double ViewController::rowHeightForComponent(ui::PickerView* picker, long) { return picker->tag() == 5 ? 40 : 60; }

double ViewController::rowWidthForComponent(ui::PickerView* picker, long) { return picker->tag() == 5 ? 40 : 60; }

ui::View* ViewController::viewForRow(ui::PickerView* picker, long row, long, ui::View*) {
    platform::Log("pickerView>>>>");
    // The picker's selection lines are hidden: the row in the middle is the choice.
    const QList<QWidget*> subviews = picker->subviews();
    // Subviews 1 and 2 are hidden each time a row is asked for; with fewer subviews, only the
    // count is logged.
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
    // Unknown tags and rows out of range give null.
    if (!items || row < 0 || row >= long(items->size())) return nullptr;

    // A snapshot of the row picture at the screen's scale.
    ui::ImageView* model = (*items)[size_t(row)];
    // Scale at least 1; e.g. scale 3 and a 60 by 60 model give a 180 by 180 snapshot, tagged with
    // scale 3.
    const double scale = std::max(1.0, platform::MainScreenScale());
    const QSizeF size = model->bounds().size();
    QImage snapshot(QSize(int(std::ceil(size.width() * scale)), int(std::ceil(size.height() * scale))),
                    QImage::Format_ARGB32_Premultiplied);
    // Cleared to transparent so the parts the model does not cover stay see-through.
    snapshot.fill(Qt::transparent);
    {
        QPainter painter(&snapshot);
        painter.scale(scale, scale);
        // DrawChildren puts the title label of effect-type rows into the snapshot.
        model->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    // A fresh view on each call, so the wheel never takes the model itself, which stays in its
    // holder for later snapshots.
    auto* view = new ui::ImageView(platform::PlatformImage(snapshot, scale));
    view->setUserInteractionEnabled(false);
    return view;
}

void ViewController::didSelectRow(ui::PickerView* picker, long row, long) {
    platform::Log("pickerView didSelectRow");
    // A row settling while a render runs (a wheel at rest after a thumb's tap) starts no second
    // render; the re-sync at the render's end puts the picker back on the parameters' row.
    if (_ProcessPreviewState.load() == PROCESSPREVIEWSTATE_RENDERING) {
        platform::Log("already in rendering process");
        return;
    }
    // slot is the current model's settings; p holds the live parameters, written in place below.
    const std::shared_ptr<ModelParams>& slot = model_[MODEL_CURRENT];
    EffectParams& p = *_CurrentParams;
    const auto clearPreset = [&] {
        slot->setPreset(std::nullopt);
        _curPreset = QString();
    };
    switch (picker->tag()) {
        // The effect type sets the slot's preset from the row's file entry and carries the current
        // size and sharpness into the slot.
        case 1:
            platform::LogF("selected Background is is %ld", row);
            p.backEffect = int32_t(row);
            // Past the entries _curPreset is a null string, which clears the slot's preset.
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
        // Unlike tags 3 and 4, the curves and foreground pickers do not mark the slot changed;
        // they only clear the preset.
        case 5:
            platform::LogF("selected Curves is is %ld", row);
            // The row index itself is the curve number.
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
    // Every preset thumb becomes checkable again and the Original button is unchecked before the
    // render starts.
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
    // The effect type and the curves store row indices, so they select directly; the other fields
    // go through the row functions.
    select(_backgroundPicker, p.backEffect);
    if (_backgroundPanel) {
        QWidget* inner = _backgroundPanel->innerPanel();
        // All size thumbs are reset, then only the one whose title equals the model's size is
        // checked; a size that matches no title leaves none checked.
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
