#pragma once
// The editing screen: holds the working source, the subject mask and the four model slots,
// takes a new photo through the matte road or the detection and GrabCut road, starts every
// render and shows the result in the panel container above the toolbar.
#include "app/image_title.h"
#include "app/main_view_controller.h"
#include "app/mask_editor_link.h"
#include "app/my_slider.h"
#include "app/panel_expand.h"
#include "app/progress.h"
#include "app/source_view_controller.h"
#include "engine/editor_link.h"
#include "engine/model_params.h"
#include "platform/ui/controls.h"
#include "platform/ui/sheets.h"
#include "platform/ui/picker_view.h"
#include "platform/ui/scroll_view.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <deque>
#include <exception>
#include <functional>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>


// Model slots.
constexpr int MODEL_PREVIOUS = 0;
constexpr int MODEL_CURRENT = 1;
constexpr int MODEL_PREVIEW = 2;
constexpr int MODEL_RENDERED = 3;

// The detection road's working matrix: the median-filtered source, then the subject mask.
extern cv::Mat _SegmentationMat;
extern QColor _EditorBackgroundColor;

// A thumb of a panel filled from a list: "name" (the localized title), "image" (the picture's
// name) and "file" (the thumb's identifier, never localized).
struct ThumbDescriptor {
    QString name;
    QString image;
    QString file;
};

// A button of the toolbar: an icon from the bundle, half opacity while disabled.
class ToolbarButton : public ui::Control {
    Q_OBJECT
public:
    ToolbarButton(const QString& icon, QWidget* parent);
    void setEnabled(bool enabled) override;
    // Draws the picture's shape in the tint colour (a template image).
    void setTemplateImage(const platform::PlatformImage& image, const QColor& tint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    platform::PlatformImage icon_;
};

class ViewController : public ui::View, public EditorLink, public MainViewDelegate, public SourceViewDelegate,
                       public maskEditorDelegate, public ui::ActionSheetDelegate, public PanelExpandDelegate,
                       public ui::PickerViewDataSource, public ui::PickerViewDelegate, public ProgressSink {
    Q_OBJECT
public:
    // What a tap on a thumb of the strip calls, with the thumb as sender.
    using ThumbAction = void (ViewController::*)(QObject* sender);

    explicit ViewController(QWidget* parent = nullptr);
    ~ViewController() override;

    void viewDidLoad();
    void viewWillAppear();
    void viewDidAppear();
    void showLockView();
    void hideLockView();
    void setButtonsVisible(bool visible);
    void showSource();
    void imageWasChosen(const platform::PlatformImage& image) override;
    void setSourceImage(const platform::PlatformImage& image);
    void Time01Proc();
    void ProcessPresetOnly();
    // Opens the mask editor with the mask and the grey picture with the boxes.
    void prepareForSegue(QWidget* destination);
    void assignMask(const platform::PlatformImage& mask, bool WasChanged) override;
    void alphaSliderChanged(MySlider* slider);
    // The export-size sheet, sharing, the about screen and the toolbar's look.
    void pressSettings();
    void actionSheet(ui::ActionSheet* sheet, long clickedButtonAtIndex) override;
    void pressShare();
    void pressAbout();
    void traitCollectionDidChange();
    void setupCurModel(int slot);
    void setupCurModel();
    void ShowProgress();
    void HideProgress();
    // Places the progress text and bar for the toolbar's present frame.
    void layoutProgress();
    // ProgressSink: the reports of this screen's work reach its bar, its text and its centre pane.
    void updateProgressBar(const std::optional<QString>& text, float value) override;
    void showProgressPicture(const platform::PlatformImage& image) override;
    QSizeF progressPreviewArea() const override;

    // EditorLink: the preset loader hands on a model size (on the render queue).
    void setCurSize(const std::string& size) override;
    // MainViewDelegate
    void mainViewWasChanged(MainViewController* container, int newState) override;
    void mainViewWasTap(MainViewController* container, long Tap) override;

    // The preview road: renders a model into the right pane, promotes it to the centre, and stops
    // a running render. A wait for a running render never blocks the main thread: the step that
    // needs the render to be over runs when its finish step has run.
    void ShowPreview(std::shared_ptr<ModelParams> model);
    void ProcessPresetAsync(const platform::PlatformImage& source, std::shared_ptr<ModelParams> Model, float Scale);
    void BreakRendering();
    bool NeedDoubleScale() const;
    // A long press on a preset thumb: previews that preset in the right pane.
    void longPressPreset(const QString& preset);

    // The thumb strip (thumb_strip.cpp): builders, the thumbs' actions and the re-sync.
    void setupScrollArea();
    ImageTitle* addOneThumb(QWidget* parent, ThumbAction action, float x, const QString& imageName,
                            const QString& title, const QString& directory);
    ImageTitle* addOneThumb(QWidget* parent, ThumbAction action, float x, const QString& imageName,
                            const QString& title);
    ImageTitle* addOneThumbInSubview(QWidget* parent, ThumbAction action, float x, const QString& imageName,
                                     const QString& title, const QString& directory);
    ImageTitle* addOneThumbInSubview(QWidget* parent, ThumbAction action, float x, const QString& imageName,
                                     const QString& title);
    void setupPresets(QWidget* parent, const std::vector<ThumbDescriptor>* presets, ThumbAction action,
                      const QString& directory);
    void setupPresets(QWidget* parent, const std::vector<ThumbDescriptor>* presets, ThumbAction action);
    void loadOneThumb(int64_t index, QWidget* parent, const std::vector<ThumbDescriptor>* presets, ThumbAction action,
                      const QString& directory);
    void loadOneThumb(int64_t index, QWidget* parent, const std::vector<ThumbDescriptor>* presets, ThumbAction action);
    void setupScrollRadioButtons();
    void pressPreset(QObject* sender);
    void pressSharpness(QObject* sender);
    void pressBackground(QObject* sender);
    void pressForeground(QObject* sender);
    // The "Sizes" and "About" thumbs: the size sheet and the about screen.
    void pressSettings(QObject* sender);
    void pressAbout(QObject* sender);
    // PanelExpandDelegate: the strip's later thumbs slide beside an opening or closing panel.
    void moveRightViews(PanelExpand* panel, int newState, float moveWidth, float rightBound, float duration) override;
    void stateWasChanged(PanelExpand* panel, int newState) override;

    // The Background and Foreground pickers (pickers.cpp).
    int setupPickersBackgeound(int x);
    int setupPickersForeground(int x);
    void setPickersValues();
    // The pickers' row pictures drawn again in the palette's label colour.
    void recolorPickerRows();
    long numberOfComponentsInPickerView(ui::PickerView* picker) override;
    long numberOfRowsInComponent(ui::PickerView* picker, long component) override;
    double rowHeightForComponent(ui::PickerView* picker, long component) override;
    double rowWidthForComponent(ui::PickerView* picker, long component) override;
    ui::View* viewForRow(ui::PickerView* picker, long row, long component, ui::View* reusingView) override;
    void didSelectRow(ui::PickerView* picker, long row, long component) override;

    MainViewController* mainViewController() const { return mainViewController_; }
    ui::View* toolbar() const { return toolbar_; }
    ToolbarButton* sourceButton() const { return sourceButton_; }
    ToolbarButton* editmaskButton() const { return editmaskButton_; }
    ToolbarButton* shareButton() const { return shareButton_; }
    MySlider* alphaSlider() const { return alphaSlider_; }
    ui::ProgressView* progressView() const { return progressView_; }
    ui::Label* progressText() const { return progressText_; }
    ui::BusyOverlay* lockView() const { return lockView_; }
    const std::vector<std::shared_ptr<ModelParams>>& model() const { return model_; }
    platform::PlatformImage sourceImage() const;
    platform::PlatformImage maskImage() const;
    void setMaskImage(const platform::PlatformImage& mask);
    QString curSize() const;
    const QString& curSharpness() const { return _curSharpness; }
    const QString& curPreset() const { return _curPreset; }
    bool buttonsEnabled() const { return buttonsEnabled_; }
    int thumbWidth() const { return _thumb_width; }
    int thumbHeight() const { return _thumb_height; }
    ui::ScrollView* scrollView() const { return scrollView_; }
    // The strip's height before the screen first appears (kStripHeight by default).
    void setStripHeight(double height);
    PanelExpand* presetsPanel() const { return presetsPanel_; }
    PanelExpand* backgroundPanel() const { return _backgroundPanel; }
    PanelExpand* foregroundPanel() const { return _foregroundPanel; }
    PanelExpand* sharpnessPanel() const { return sharpnessPanel_; }
    ImageTitle* originalButton() const { return _OriginalButton; }
    ImageTitle* presetsFolder() const { return _PresetsFolder; }
    ImageTitle* backgroundFolder() const { return _BackgroundFolder; }
    ImageTitle* foregroundFolder() const { return _ForegroundFolder; }
    // The picker of a tag (1, 3, 4, 5, 6, 7), or null.
    ui::PickerView* pickerWithTag(int tag) const;

    static constexpr double kToolbarHeight = 50;
    // The strongest detail the slider offers (foreAlpha; the filter's own limit is 200).
    static constexpr float kDetailSliderMaximum = 170;
    // Thumbs 90 high and 67 wide: a picture with two lines of title, the pickers' labels in full.
    static constexpr double kStripHeight = 94;

signals:
    // A render or a source road has finished and the result is in the centre pane.
    void renderFinished();
    // A detection, masking or render task failed: the screen is idle again and an alert says so.
    void requestFailed();

protected:
    void layoutSubviews() override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void matteRoad(platform::PlatformImage matte);
    void detectionRoad();
    void assignToolbarImage();
    // The screen's background (and the progress band over it) from the palette's system background.
    void applyAppearanceColors();
    void openMaskEditor();
    // Runs the render of the slot on a new "apply effect" queue and finishes it on the main queue.
    void startRenderStep(std::shared_ptr<ModelParams> slot, bool firstRender);
    void finishRender(const platform::PlatformImage& result, bool firstRender);
    void startMainRender(const platform::PlatformImage& source, std::shared_ptr<ModelParams> model);
    void RenderMainFinished(const platform::PlatformImage& result);
    // Runs the step once no render runs (at once when none does).
    void whenRenderEnds(std::function<void()> step);
    // The end of every finish step: runs the steps that waited for it.
    void renderEnded();
    // A detection, masking or render task that failed (a null error: a render that gave no
    // picture). The screen goes back to idle with the photo, the mask and the result it showed,
    // and an alert says that the work did not finish.
    void requestFailedWith(std::exception_ptr error);
    void alertFailure(std::exception_ptr error);
    // What a task posted for the screen calls when it throws: the failure reaches the main queue.
    std::function<void(std::exception_ptr)> failureHandler();

    MainViewController* mainViewController_ = nullptr;
    ui::View* toolbar_ = nullptr;
    ToolbarButton* sourceButton_ = nullptr;
    ToolbarButton* editmaskButton_ = nullptr;
    ToolbarButton* shareButton_ = nullptr;
    MySlider* alphaSlider_ = nullptr;
    // The thumb strip and its panels.
    ImageTitle* makeThumb(QWidget* parent, const QRectF& frame, const QString& directory, const QString& imageName,
                          const QString& title, const QString& identifier, ThumbAction action);
    void toggleFolder(ImageTitle* folder, PanelExpand* panel);
    bool refusesThumbTap(QObject* sender, const char* identifierLog, QString& identifier) const;
    // The pickers: one is made from its tag's layout, rows and label.
    struct PickerMembers {
        QPointer<ui::PickerView>& picker;
        std::vector<ui::ImageView*>& items;
        std::vector<QStringList>& names;
    };
    std::optional<PickerMembers> pickerMembersOfTag(int tag);
    void addPicker(ui::View* inner, int tag);
    void addPickerLabel(QWidget* parent, const char* key, const QRectF& frame);
    std::vector<ui::ImageView*>* rowPicturesOfTag(int tag);

    ui::ScrollView* scrollView_ = nullptr;  // the thumb strip
    QPointer<PanelExpand> sharpnessPanel_, presetsPanel_, _backgroundPanel, _foregroundPanel;
    QPointer<ImageTitle> _OriginalButton, _PresetsFolder, _BackgroundFolder, _ForegroundFolder;
    // The pickers, their row pictures (models of the rows shown) and their row entries.
    QPointer<ui::PickerView> _backgroundPicker, _backgroundBrightPicker, _backgroundSaturationPicker, _curvesPicker,
        _foregroundBrightPicker, _foregroundSaturationPicker;
    std::vector<ui::ImageView*> _backgroundPickerItems, _backgroundBrightPickerItems,
        _backgroundSaturationPickerItems, _curvesPickerItems, _foregroundBrightPickerItems,
        _foregroundSaturationPickerItems;
    std::vector<QStringList> _backgroundPickerNames, _backgroundBrightPickerNames, _backgroundSaturationPickerNames,
        _curvesPickerNames, _foregroundBrightPickerNames, _foregroundSaturationPickerNames;
    ui::View* pickerRowModels_ = nullptr;  // hidden holder of the row pictures
    QPointer<ui::ProgressView> progressView_;
    QPointer<ui::Label> progressText_;
    ui::BusyOverlay* lockView_ = nullptr;
    bool buttonsEnabled_ = true;

    std::vector<std::shared_ptr<ModelParams>> model_;
    // The source and the mask, shared with the render queues, which read them when they run
    // and may outlive the screen.
    struct SharedImages {
        mutable std::mutex mutex;
        platform::PlatformImage source, mask;
        platform::PlatformImage sourceImage() const;
        platform::PlatformImage maskImage() const;
    };
    std::shared_ptr<SharedImages> images_ = std::make_shared<SharedImages>();
    platform::PlatformImage previewImage_;
    mutable std::mutex sizeMutex_;
    std::string curSize_ = "Medium";
    QString _curSharpness = "Normal";
    QString _curPreset = "preset01";
    QString _curPreviewSize;
    std::deque<std::function<void()>> afterRender_;
    int _thumb_width = 0, _thumb_height = 0, _thumb_top = 0;
    bool _isInited = false, _wasInited = false;
    bool appeared_ = false;
    double stripHeight_ = kStripHeight;
};
