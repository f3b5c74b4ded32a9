// The editing screen's thumb strip: "No Effects", the Presets, Background and Foreground folders
// with their panels, the sharpness panel, "Sizes" and "About"; the thumbs' actions, which change
// the current choices and slot MODEL_CURRENT and render; and the re-sync of the check marks.
#include "app/image_title.h"
#include "app/view_controller.h"
#include "engine/effect_params.h"
#include "engine/preset_library.h"
#include "engine/render_state.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/ui/animation.h"
#include "platform/ui/gestures.h"

#include <array>

namespace {

// Every thumb title, and every identifier that the actions compare against, goes through this
// lookup, so a title key and the key it is later compared with must be the same string.
QString Localized(const char* key) { return platform::LocalizedString(QString::fromUtf8(key)); }

constexpr float kPresetThumbWidth = 76;
// Room for 22 preset thumbs, since loadOneThumb puts thumb i at i × 76; more presets would need a
// wider panel.
constexpr float kPresetsPanelWidth = 22 * kPresetThumbWidth;  // 1672
constexpr float kBackgroundPanelWidth = 508;
constexpr float kForegroundPanelWidth = 695;
// The sharpness panel is this width times the number of sharpness thumbs: 3 × 80 = 240.
constexpr float kSharpnessThumbWidth = 80;

// The value, not the title key, becomes the thumb's identifier. pressSharpness stores it in the
// model, and setupScrollRadioButtons finds the thumb to check by comparing it with the model's
// sharpness.
struct SharpnessThumb {
    const char* title;  // title key
    const char* picture;
    const char* value;  // identifier: the sharpness stored into the model
};
constexpr std::array<SharpnessThumb, 3> kSharpnessThumbs = {{
    {"Sharp", "bright_darkest", "Sharp"},
    {"Normaln", "bright_med", "Normal"},
    {"Smooth", "bright_light", "Smooth"},
}};

// The layer-count and radius thumbs of the Foreground panel, x from the end of its pickers.
struct ForegroundThumb {
    // pressForeground finds the tapped entry by localizing each title again and comparing it with
    // the thumb's identifier.
    const char* title;  // title key; the identifier is its localized text
    const char* picture;
    // Offset added to the x returned by setupPickersForeground, so the thumbs follow the pickers.
    float x;
    float width;
    bool layers;  // nLayers, else foreSigma
    // Stored as it is: a layer count for layer thumbs, or the foreSigma for radius thumbs (for
    // example, "R = 1.0" stores 55).
    float value;
};
// setupScrollRadioButtons maps the model back to these thumbs by the same numbers: layers 2, 5 and
// 10, and sigma 55, at most 30, or at least 75.
constexpr std::array<ForegroundThumb, 6> kForegroundThumbs = {{
    {"2 layers", "2Layers", 0, 70, true, 2},
    {"5 layers", "5Layers", 70, 70, true, 5},
    {"10 layers", "10Layers", 140, 70, true, 10},
    {"R = 0.5", "foreSizeSmall", 220, 60, false, 30},
    {"R = 1.0", "foreSizeNorm", 280, 70, false, 55},
    {"R = 1.5", "foreSizeBig", 350, 70, false, 75},
}};

// The model sizes and the log line of a size press.
struct SizeKey {
    // Both the size's name in the model and the key of its localized title.
    const char* key;
    const char* log;
};
// pressBackground takes the first entry whose localized key equals the tapped identifier.
constexpr std::array<SizeKey, 4> kSizeKeys = {{
    {"Small", "pressBackground"},
    {"Medium", "pressBackground 1"},
    {"Large", "pressBackground 2"},
    {"Giant", "pressBackground 3"},
}};

// Each preset's file becomes the thumb identifier, so pressPreset receives the preset file name
// and writes it into the model.
std::vector<ThumbDescriptor> PresetDescriptors() {
    std::vector<ThumbDescriptor> list;
    for (const PresetEntry& entry : PanelPresets())
        list.push_back({Localized(entry.title), QString::fromUtf8(entry.picture), QString::fromUtf8(entry.file)});
    return list;
}

std::vector<ThumbDescriptor> SharpnessDescriptors() {
    std::vector<ThumbDescriptor> list;
    for (const SharpnessThumb& thumb : kSharpnessThumbs)
        list.push_back({Localized(thumb.title), QString::fromUtf8(thumb.picture), QString::fromUtf8(thumb.value)});
    return list;
}

// A missing value becomes a null QString, which setupScrollRadioButtons logs as "(null)".
QString FromOptional(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
}

// The thumb builders' size: saved and put back around a panel that uses other sizes.
struct ThumbSize {
    int width, height, top;
};

// A title word wider than its thumb, or a title running into the check bar 7 points above the
// thumb's bottom, gets a smaller font (down to 8 points) instead of being cut or struck through.
void FitTitle(ImageTitle* thumb) {
    // Starts at the current size and lowers it one point per pass; for example, 12 goes to 11, 10
    // and so on until the title fits.
    double size = thumb->textSize();
    auto fits = [thumb] {
        const QRectF label = thumb->titleLabel()->frame();
        // Fits when the label is no wider than the thumb and its bottom lies at least 7 points
        // above the thumb's bottom.
        return label.width() <= thumb->bounds().width() && label.bottom() <= thumb->bounds().height() - 7;
    };
    // Stops at 8 points even if the title still overflows, and does nothing when the thumb has no
    // title label.
    while (size > 8 && thumb->titleLabel() && !fits()) {
        size -= 1;
        thumb->setTextSize(size);
        // Setting the same title again lays the label out at the new size, so the next fits()
        // measures the new frame.
        thumb->setTitle(thumb->title());
    }
}

}  // namespace

// Every thumb of the strip is made here.
ImageTitle* ViewController::makeThumb(QWidget* parent, const QRectF& frame, const QString& directory,
                                      const QString& imageName, const QString& title, const QString& identifier,
                                      ThumbAction action) {
    auto* thumb = new ImageTitle(frame, parent);
    thumb->setDirectory(directory);  // before the picture, which is looked up there
    // The identifier is kept apart from the title: preset thumbs get their file name, and most
    // other thumbs get their localized title.
    thumb->SetImageAndTitle(imageName, title, identifier);
    FitTitle(thumb);
    if (action) {
        // The lambda calls the member-function pointer through a guarded pointer; with this as the
        // connection context, the connection also ends when the controller is destroyed.
        QPointer<ViewController> self(this);
        connect(thumb, &ui::Control::touchUpInside, this, [self, action](ui::Control* sender) {
            if (self) (self.data()->*action)(sender);
        });
    }
    // A preset thumb held down previews its preset beside the current result.
    if (presetsPanel_ && parent == presetsPanel_->innerPanel()) {
        QPointer<ViewController> self(this);
        auto* press = new ui::LongPressGestureRecognizer();
        press->action = [self, thumb](ui::GestureRecognizer& recognizer) {
            // Acts only when the hold begins, so one hold gives one preview, using the identifier
            // the thumb has at that moment.
            if (self && recognizer.state() == ui::GestureState::Began) self->longPressPreset(thumb->identifier());
        };
        press->attach(thumb);
    }
    // A ui::View parent adopts the thumb through addSubview, and a plain widget parent just shows
    // it; with no parent the thumb is neither added nor shown.
    if (auto* view = qobject_cast<ui::View*>(parent))
        view->addSubview(thumb);
    else if (parent)
        thumb->show();
    return thumb;
}

ImageTitle* ViewController::addOneThumb(QWidget* parent, ThumbAction action, float x, const QString& imageName,
                                        const QString& title, const QString& directory) {
    // Full thumb height at y 0, ignoring _thumb_top; the title doubles as the identifier.
    return makeThumb(parent, QRectF(x, 0, _thumb_width, _thumb_height), directory, imageName, title, title, action);
}

ImageTitle* ViewController::addOneThumb(QWidget* parent, ThumbAction action, float x, const QString& imageName,
                                        const QString& title) {
    return addOneThumb(parent, action, x, imageName, title, QString());
}

// The holder's frame is the strip position, and the real thumb sits at x 0 inside it.
ImageTitle* ViewController::addOneThumbInSubview(QWidget* parent, ThumbAction action, float x,
                                                 const QString& imageName, const QString& title,
                                                 const QString& directory) {
    // The holder is what the strip moves beside an opening or closing panel.
    auto* holder = new ImageTitle(QRectF(x, 0, _thumb_width, _thumb_height), parent);
    if (auto* view = qobject_cast<ui::View*>(parent)) view->addSubview(holder);
    // Returns the inner thumb, not the holder, so callers set checking on the thumb that receives
    // the taps.
    return addOneThumb(holder, action, 0, imageName, title, directory);
}

ImageTitle* ViewController::addOneThumbInSubview(QWidget* parent, ThumbAction action, float x,
                                                 const QString& imageName, const QString& title) {
    return addOneThumbInSubview(parent, action, x, imageName, title, QString());
}

void ViewController::setupPresets(QWidget* parent, const std::vector<ThumbDescriptor>* presets, ThumbAction action,
                                  const QString& directory) {
    // Either missing input is logged and no thumbs are made.
    if (!parent) {
        platform::Log("Error! parentView=nil!!!");
        return;
    }
    if (!presets) {
        platform::Log("Error! presets=nil!");
        return;
    }
    // The index sets each thumb's x, so descriptor order is left-to-right order.
    for (int64_t i = 0; i < int64_t(presets->size()); ++i) loadOneThumb(i, parent, presets, action, directory);
}

void ViewController::setupPresets(QWidget* parent, const std::vector<ThumbDescriptor>* presets, ThumbAction action) {
    setupPresets(parent, presets, action, QString());
}

void ViewController::loadOneThumb(int64_t index, QWidget* parent, const std::vector<ThumbDescriptor>* presets,
                                  ThumbAction action, const QString& directory) {
    // An index outside the list is ignored without a log.
    if (!presets || index < 0 || index >= int64_t(presets->size())) return;
    // Thumbs start _thumb_top below the parent's top and are shortened by the same amount; the
    // panels set _thumb_top to 0 so their thumbs fill the height.
    const int H = _thumb_height, T = _thumb_top, W = _thumb_width;
    platform::Log("loadOneThumb");
    const ThumbDescriptor& descriptor = (*presets)[size_t(index)];
    // For example, index 3 with W = 76 gives x = 228.
    makeThumb(parent, QRectF(double(index) * W, T, W, H - T), directory, descriptor.image, descriptor.name,
              descriptor.file, action);
}

void ViewController::loadOneThumb(int64_t index, QWidget* parent, const std::vector<ThumbDescriptor>* presets,
                                  ThumbAction action) {
    loadOneThumb(index, parent, presets, action, QString());
}

void ViewController::setupScrollArea() {
    ui::View* strip = scrollView_->contentView();
    // The thumb builders read these members, so each panel that needs other sizes saves them first
    // and restores them afterwards.
    const auto save = [this] { return ThumbSize{_thumb_width, _thumb_height, _thumb_top}; };
    const auto restore = [this](const ThumbSize& size) {
        _thumb_width = size.width;
        _thumb_height = size.height;
        _thumb_top = size.top;
    };
    // Read before any panel changes the sizes, so every strip position is computed with the
    // strip's own thumb size.
    const float W = float(_thumb_width), H = float(_thumb_height);

    // 1-2. "No Effects" and the Presets folder.
    _OriginalButton = addOneThumb(strip, &ViewController::pressPreset, 0, NoEffectsPreset().picture,
                                  Localized(NoEffectsPreset().title), "Presets");
    _OriginalButton->setIsCheckable(true);
    // Replaces the title identifier with the No Effects file, which is how pressPreset tells this
    // thumb apart.
    _OriginalButton->setIdentifier(NoEffectsPreset().file);
    const float presetsFolderX = W + 5;
    // The folder also uses pressPreset, which recognises it by the localized "Presets" identifier.
    _PresetsFolder = addOneThumbInSubview(strip, &ViewController::pressPreset, presetsFolderX, "FolderOpen",
                                          Localized("Presets"));
    _PresetsFolder->setIsCheckable(false);
    _PresetsFolder->setIsChecked(false);

    // 3-4. The Presets panel.
    const std::vector<ThumbDescriptor> presets = PresetDescriptors();
    ThumbSize saved = save();
    _thumb_top = 0;
    _thumb_width = int(kPresetThumbWidth);
    // The panel starts right after the folder thumb, and each later element starts where the
    // previous one ends.
    const float presetsPanelX = presetsFolderX + W;
    presetsPanel_ = new PanelExpand(QRectF(presetsPanelX, 0, kPresetsPanelWidth, H), strip);
    presetsPanel_->setObjectName("presetsPanel");
    presetsPanel_->setDelegate(this);
    strip->addSubview(presetsPanel_);
    // Every panel starts in state 1, matching the FolderOpen picture; toggleFolder flips between 0
    // and 1, and the actions act on panel thumbs only while the state is not 0.
    presetsPanel_->setState(1);
    setupPresets(presetsPanel_->innerPanel(), &presets, &ViewController::pressPreset, "Presets");
    restore(saved);
    // The same call that pressPreset and setupScrollRadioButtons use to reset a panel's thumbs
    // before one of them is checked.
    ImageTitle::makeAllSubviewCheckable(presetsPanel_->innerPanel(), true, false);

    // 5-6. The Background folder and panel.
    const float backgroundFolderX = presetsPanelX + kPresetsPanelWidth;
    _BackgroundFolder = addOneThumbInSubview(strip, &ViewController::pressBackground, backgroundFolderX, "FolderOpen",
                                             Localized("Background"));
    _BackgroundFolder->setIsCheckable(false);
    _BackgroundFolder->setIsChecked(false);
    const float backgroundPanelX = backgroundFolderX + W;
    _backgroundPanel = new PanelExpand(QRectF(backgroundPanelX, 0, kBackgroundPanelWidth, H), strip);
    _backgroundPanel->setObjectName("backgroundPanel");
    _backgroundPanel->setDelegate(this);
    strip->addSubview(_backgroundPanel);
    _backgroundPanel->setState(1);
    setupPickersBackgeound(0);

    // 7-8. The Foreground folder and panel with the layer-count and radius thumbs.
    const float foregroundFolderX = backgroundPanelX + kBackgroundPanelWidth;
    _ForegroundFolder = addOneThumbInSubview(strip, &ViewController::pressForeground, foregroundFolderX, "FolderOpen",
                                             Localized("Foreground"));
    _ForegroundFolder->setIsCheckable(false);
    _ForegroundFolder->setIsChecked(false);
    saved = save();
    _thumb_top = 0;
    // Foreground thumbs fill the panel height; each thumb then sets its own width from the table.
    _thumb_width = 70;
    const float foregroundPanelX = foregroundFolderX + W;
    _foregroundPanel = new PanelExpand(QRectF(foregroundPanelX, 0, kForegroundPanelWidth, H), strip);
    _foregroundPanel->setObjectName("foregroundPanel");
    _foregroundPanel->setDelegate(this);
    strip->addSubview(_foregroundPanel);
    _foregroundPanel->setState(1);
    // The returned x is where the pickers end, and the layer and radius thumbs are laid out from
    // there.
    const int x0 = setupPickersForeground(0);
    for (const ForegroundThumb& thumb : kForegroundThumbs) {
        _thumb_width = int(thumb.width);
        // For example, if the pickers end at 300, "R = 1.0" lands at 580 with width 70.
        addOneThumb(_foregroundPanel->innerPanel(), &ViewController::pressForeground, float(x0) + thumb.x,
                    thumb.picture, Localized(thumb.title), "UI_ICONS");
    }
    restore(saved);
    ImageTitle::makeAllSubviewCheckable(_foregroundPanel->innerPanel(), true, false);

    // 9. The sharpness panel.
    const std::vector<ThumbDescriptor> sharpness = SharpnessDescriptors();
    saved = save();
    _thumb_width = int(kSharpnessThumbWidth);
    _thumb_top = 0;
    // A 10-point gap separates the sharpness panel from the Foreground panel.
    const float sharpnessPanelX = foregroundPanelX + kForegroundPanelWidth + 10;
    sharpnessPanel_ = new PanelExpand(
        QRectF(sharpnessPanelX, 0, float(kSharpnessThumbs.size()) * kSharpnessThumbWidth, H), strip);
    sharpnessPanel_->setObjectName("sharpnessPanel");
    sharpnessPanel_->setDelegate(this);
    strip->addSubview(sharpnessPanel_);
    sharpnessPanel_->setState(1);
    setupPresets(sharpnessPanel_->innerPanel(), &sharpness, &ViewController::pressSharpness, "UI_ICONS");
    ImageTitle::makeAllSubviewCheckable(sharpnessPanel_->innerPanel(), true, false);
    restore(saved);

    // 10-12. "Sizes", "About" and the content size.
    const float sizesX = foregroundPanelX + 240 + 715;
    addOneThumb(strip, &ViewController::pressSettings, sizesX, "settings", Localized("Sizes"), "UI_ICONS");
    const float aboutX = sizesX + W + 10;
    addOneThumb(strip, &ViewController::pressAbout, aboutX, "about", Localized("About"), "UI_ICONS");
    // The content ends at About's right edge; moveRightViews later adds each panel move to this
    // width.
    scrollView_->setContentSize(QSizeF(aboutX + W, float(scrollView_->bounds().height())));
}

// The common start of the four thumb actions: false when the tap is refused.
bool ViewController::refusesThumbTap(QObject* sender, const char* identifierLog, QString& identifier) const {
    // Returns true when the tap must be ignored: while a render is running, or when the sender is
    // not a thumb. The identifier is filled in only when it returns false.
    if (_ProcessPreviewState.load() == PROCESSPREVIEWSTATE_RENDERING) {
        platform::Log("already in rendering process");
        return true;
    }
    auto* thumb = qobject_cast<ImageTitle*>(sender);
    if (!thumb) {
        platform::Log("press a Preset: wrong class");
        return true;
    }
    identifier = thumb->identifier();
    platform::Log(identifierLog + identifier.toStdString());
    return false;
}

void ViewController::toggleFolder(ImageTitle* folder, PanelExpand* panel) {
    platform::Log("Presets folder was pressed");
    if (!folder || !panel) return;
    // Any non-zero state counts as open; the change is requested with true, alongside the folder
    // picture swap.
    if (panel->state() != 0) {
        folder->setImageFileName("FolderClose");
        panel->setState(0, true);
    } else {
        folder->setImageFileName("FolderOpen");
        panel->setState(1, true);
    }
}

void ViewController::pressPreset(QObject* sender) {
    QString id;
    if (refusesThumbTap(sender, "Preset with identifier=", id)) return;
    auto* thumb = qobject_cast<ImageTitle*>(sender);
    const bool hasSource = !sourceImage().isNull();
    const QString folderTitle = Localized("Presets");
    // Acts while the panel is open, or for the No Effects thumb, which sits outside the panel.
    if ((presetsPanel_ && presetsPanel_->state() != 0) || id == NoEffectsPreset().file) {
        if (!hasSource) platform::Log("no image was choosen yet!");
        // The folder thumb is excluded here and handled below; without a source image nothing
        // changes.
        if (id != folderTitle && hasSource) {
            platform::Log("pressPreset");
            _curPreset = id;
            // Size and sharpness are written too, so the MODEL_CURRENT slot holds the whole
            // current look before the render.
            const std::shared_ptr<ModelParams>& slot = model_[MODEL_CURRENT];
            slot->setWasChanged(true);
            slot->setPreset(_curPreset.toStdString());
            slot->setSize(curSize().toStdString());
            slot->setSharpness(_curSharpness.toStdString());
            ProcessPresetOnly();
            // Clears every preset mark and No Effects, then checks the tapped thumb, so exactly
            // one of them ends up checked.
            ImageTitle::makeAllSubviewCheckable(presetsPanel_->innerPanel(), true, false);
            if (_OriginalButton) _OriginalButton->setIsChecked(false);
            thumb->setIsChecked(true);
        }
    }
    if (id == folderTitle) {
        toggleFolder(_PresetsFolder, presetsPanel_);
        return;
    }
    // Reached after every tap that is not on the folder, including handled ones.
    platform::Log("Unknown case!");
}

void ViewController::pressSharpness(QObject* sender) {
    QString id;
    if (refusesThumbTap(sender, "Sharpness button with identifier=", id)) return;
    auto* thumb = qobject_cast<ImageTitle*>(sender);
    const bool hasSource = !sourceImage().isNull();
    // Without a photo the choice is still stored and setupCurModel runs, so it applies to the next
    // photo.
    if (!hasSource) {
        platform::Log("no image was choosen yet!");
        _curSharpness = id;
        setupCurModel();
    }
    if (sharpnessPanel_) ImageTitle::makeAllSubviewCheckable(sharpnessPanel_->innerPanel(), true, false);
    thumb->setIsChecked(true);
    // Tapping the sharpness that is already current moves no value and starts no render.
    if (hasSource && _curSharpness != id) {
        _curSharpness = id;
        const std::shared_ptr<ModelParams>& slot = model_[MODEL_CURRENT];
        slot->setSharpness(id.toStdString());
        slot->setWasChanged(true);
        ProcessPresetOnly();
    }
}

void ViewController::pressBackground(QObject* sender) {
    QString id;
    if (refusesThumbTap(sender, "Preset with identifier=", id)) return;
    const QString folderTitle = Localized("Background");
    // Size taps count only while the panel is open and a source image exists.
    if (_backgroundPanel && _backgroundPanel->state() != 0 && id != folderTitle && !sourceImage().isNull()) {
        // The thumb's identifier is a localized title; the model keeps the size's own name.
        for (const SizeKey& size : kSizeKeys) {
            // For example, tapping "Large" matches the third entry, sets the size "Large" and logs
            // "pressBackground 2".
            if (Localized(size.key) != id) continue;
            setCurSize(size.key);
            platform::Log(size.log);
            const std::shared_ptr<ModelParams>& slot = model_[MODEL_CURRENT];
            // Re-tapping the current size changes nothing; a new size drops the current preset,
            // re-syncs the check marks and renders.
            if (slot->size() != size.key) {
                slot->setPreset(std::nullopt);
                _curPreset = QString();
                slot->setSize(size.key);
                slot->setWasChanged(true);
                setupScrollRadioButtons();
                ProcessPresetOnly();
            }
            break;
        }
    }
    if (id == folderTitle) {
        toggleFolder(_BackgroundFolder, _backgroundPanel);
        return;
    }
    platform::Log("_OriginalButton should uncheck!");
    // Any tap other than the folder leaves the folder thumb unchecked.
    if (_BackgroundFolder) _BackgroundFolder->setIsChecked(false);
}

void ViewController::pressForeground(QObject* sender) {
    QString id;
    if (refusesThumbTap(sender, "Preset with identifier=", id)) return;
    const QString folderTitle = Localized("Foreground");
    if (_foregroundPanel && _foregroundPanel->state() != 0 && id != folderTitle && !sourceImage().isNull()) {
        for (const ForegroundThumb& thumb : kForegroundThumbs) {
            if (Localized(thumb.title) != id) continue;
            // For example, "5 layers" sets nLayers to 5, and "R = 1.5" sets foreSigma to 75.
            if (thumb.layers)
                _CurrentParams->nLayers = int32_t(thumb.value);
            else
                _CurrentParams->foreSigma = thumb.value;
            break;
        }
        // No wasChanged: the cached background is reused.
        setupScrollRadioButtons();
        // Re-syncing and rendering happen even when no table entry matched the identifier.
        ProcessPresetOnly();
    }
    if (id == folderTitle) {
        toggleFolder(_ForegroundFolder, _foregroundPanel);
        return;
    }
    platform::Log("_OriginalButton should uncheck!");
    if (_ForegroundFolder) _ForegroundFolder->setIsChecked(false);
}

void ViewController::setupScrollRadioButtons() {
    platform::Log("setupScrollRadioButtons>>>");
    if (!mainViewController_) {
        platform::Log("ERROR mainViewcontroller = nil!");
        return;
    }
    const int s = mainViewController_->state();
    // The unsigned cast also rejects negatives (-1 becomes huge), so only states 0, 1 and 2 index
    // model_.
    if (static_cast<unsigned>(s) >= 3) {
        platform::LogF("ERROR! curView=%d", s);
        return;
    }
    alphaSlider_->setValue(_CurrentParams->foreAlpha, false);
    platform::Log("setupScrollRadioButtons");
    // A copy of the shared pointer keeps the model alive for the whole re-sync.
    const std::shared_ptr<ModelParams> m = model_[size_t(s)];
    if (!m) {
        platform::Log("ERROR! mod=nil!!");
        return;
    }
    setPickersValues();
    if (_foregroundPanel) {
        QWidget* inner = _foregroundPanel->innerPanel();
        ImageTitle::makeAllSubviewCheckable(inner, true, false);
        const int32_t layers = _CurrentParams->nLayers;
        // Only exactly 2, 5 or 10 layers gets a mark; any other count leaves the layer thumbs
        // unchecked.
        const char* layerKey = layers == 10 ? "10 layers" : layers == 5 ? "5 layers" : layers == 2 ? "2 layers" : nullptr;
        if (layerKey) ImageTitle::checkSubviewWithIdentifier(inner, true, Localized(layerKey));
        const float sigma = _CurrentParams->foreSigma;
        // 55 is tested first; a sigma such as 40 matches none of the cases and leaves no radius
        // mark.
        const char* radiusKey = sigma == 55.0f ? "R = 1.0" : sigma <= 30.0f ? "R = 0.5" : sigma >= 75.0f ? "R = 1.5" : nullptr;
        if (radiusKey) ImageTitle::checkSubviewWithIdentifier(inner, true, Localized(radiusKey));
    }
    // The current choices are reloaded from the shown model, so later taps compare against it.
    _curSharpness = QString::fromStdString(m->sharpness());
    setCurSize(m->size());
    _curPreset = FromOptional(m->preset());
    platform::LogF("setupRadioButtons %s %s %s", _curSharpness.toUtf8().constData(), curSize().toUtf8().constData(),
                   _curPreset.isNull() ? "(null)" : _curPreset.toUtf8().constData());
    if (presetsPanel_) {
        ImageTitle::makeAllSubviewCheckable(presetsPanel_->innerPanel(), true, false);
        // With no preset in the model, every preset thumb stays unchecked.
        if (m->preset()) ImageTitle::checkSubviewWithIdentifier(presetsPanel_->innerPanel(), true, _curPreset);
    }
    if (sharpnessPanel_)
        ImageTitle::checkSubviewWithIdentifier(sharpnessPanel_->innerPanel(), true, QString::fromStdString(m->sharpness()));
}

// Moves every strip view at or right of rightBound by moveWidth, which is negative when a panel
// closes, and resizes the content to match.
void ViewController::moveRightViews(PanelExpand*, int, float moveWidth, float rightBound, float duration) {
    ui::RemoveAllAnimations(scrollView_);
    // A view still sliding from an earlier move is placed from where that move ends.
    static const char* kTargetX = "stripTargetX";
    std::vector<ui::PropertyChange> changes;
    for (QWidget* child : scrollView_->contentView()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        auto* view = qobject_cast<ui::View*>(child);
        if (!view) continue;
        const QRectF frame = view->frame();
        const QVariant target = view->property(kTargetX);
        // A view still animating is placed from its target; for example, a view heading to 1000
        // with moveWidth -200 goes to 800, whatever its on-screen x.
        const double x = ui::RunningAnimationCount(view) > 0 && target.isValid() ? target.toDouble() : frame.x();
        if (x < double(rightBound)) continue;
        const double newX = x + double(moveWidth);
        view->setProperty(kTargetX, newX);
        ui::RemoveAllAnimations(view);
        // Animates the center, built from the new x plus half the width, and keeps y.
        changes.push_back({view, "center", QPointF(newX + frame.width() / 2, frame.center().y())});
    }
    ui::Animate(duration, changes);
    const QSizeF content = scrollView_->contentSize();
    // The content width follows the move, shrinking when moveWidth is negative.
    scrollView_->setContentSize(QSizeF(content.width() + double(moveWidth), content.height()));
}

// Adapts the no-argument action to the thumb-action signature.
void ViewController::pressSettings(QObject*) { pressSettings(); }

void ViewController::pressAbout(QObject*) { pressAbout(); }

// Panel state changes are only logged; the folders' own toggling drives the moves.
void ViewController::stateWasChanged(PanelExpand*, int) { platform::Log("statusWasChanged"); }
