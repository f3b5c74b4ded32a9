// The editing screen's answers to the panel container, and the preview road: a model rendered
// into the right pane, its promotion to the centre, and the stop of a running render.
#include "app/view_controller.h"

#include "engine/effect_params.h"
#include "engine/image_drawing.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"
#include "app/source_limitation.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"

#include <algorithm>

void ViewController::mainViewWasChanged(MainViewController*, int newState) {
    platform::LogF("mainViewWasChanged. New State is %d", newState);
    if (newState == STATE_LEFT && _ProcessPreviewState.load() != PROCESSPREVIEWSTATE_NONE) {
        platform::Log("Swipe to left during rendering!");
        BreakRendering();
    }
    setupScrollRadioButtons();
}

void ViewController::mainViewWasTap(MainViewController*, long Tap) {
    platform::LogF("mainViewWasTap. Tap is %ld", Tap);
    if (Tap != 3) return;
    // The preview pulled into the centre: its settings become the current ones, rendered at
    // full size, and the replaced result goes to the left pane.
    platform::Log("mainViewWasTap");
    model_[MODEL_PREVIOUS]->CopyFrom(*model_[MODEL_CURRENT]);
    model_[MODEL_CURRENT]->CopyFrom(*model_[MODEL_PREVIEW]);
    // Other settings need their own background, not the cached one.
    model_[MODEL_CURRENT]->setWasChanged(true);
    mainViewController_->setLeftImage(platform::PlatformImage());
    mainViewController_->setLeftImage(mainViewController_->centerImage());
    ProcessPresetAsync(sourceImage(), model_[MODEL_CURRENT], 1.0f);
    setupScrollRadioButtons();
}

bool ViewController::NeedDoubleScale() const { return _SourceLimitationIndex > 1; }

void ViewController::whenRenderEnds(std::function<void()> step) {
    if (_ProcessPreviewState.load() == PROCESSPREVIEWSTATE_NONE && afterRender_.empty()) {
        step();
        return;
    }
    afterRender_.push_back(std::move(step));
}

void ViewController::renderEnded() {
    // A step may start a render of its own; the steps after it wait for that one.
    while (!afterRender_.empty() && _ProcessPreviewState.load() == PROCESSPREVIEWSTATE_NONE) {
        std::function<void()> step = std::move(afterRender_.front());
        afterRender_.pop_front();
        step();
    }
}

void ViewController::ProcessPresetAsync(const platform::PlatformImage& S, std::shared_ptr<ModelParams> M, float) {
    if (S.isNull()) return;
    if (_ProcessPreviewState.load() != PROCESSPREVIEWSTATE_NONE) {
        if (_ProcessPreviewState.load() == PROCESSPREVIEWSTATE_RENDERING) {
            platform::Log("Previous will be terminate!");
            _ProcessPreviewState = PROCESSPREVIEWSTATE_BREAK;
            _TerminateRendering = 1;
        }
        platform::Log("wait until previous will be terminated");
        QPointer<ViewController> self(this);
        whenRenderEnds([self, S, M] {
            platform::LogF("until while thread. _ProcessPreviewState=%d", int(_ProcessPreviewState.load()));
            _TerminateRendering = 0;
            if (self) self->startMainRender(S, M);
        });
        return;
    }
    startMainRender(S, M);
}

void ViewController::startMainRender(const platform::PlatformImage& S, std::shared_ptr<ModelParams> M) {
    if (ScrolledImageController* pane = mainViewController_->centerViewController()) {
        pane->scrollView()->setZoomScale(pane->scrollView()->minimumZoomScale());
        pane->scrollView()->setPinchEnabled(false);
    }
    // No lock view on this road: the container answers drags while the render runs.
    ShowProgress();
    // Rendering from the moment the render is posted, so that no second one starts.
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    const platform::PlatformImage mask = maskImage();
    // The render works on a copy of the parameters; the screens' block takes it back at the end.
    auto params = std::make_shared<EffectParams>(*_CurrentParams);
    QPointer<ViewController> self(this);
    platform::DispatchAsyncOnNewQueue(
        "render main",
        [self, S, mask, M, params, sink = progressHandle()] {
            ProgressReporting reporting(sink);
            platform::Log("NEW ASYNCH RENDER WILL BE LAUCHED");
            const platform::PlatformImage result = ProcessPreset(S, mask, *M, *params);
            platform::Log("Async render has finished<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
            platform::DispatchAsyncMain([self, result, params] {
                // A stopped render's parameters (the preset it loaded) are not those of the
                // result that stays.
                if (_ProcessPreviewState.load() == PROCESSPREVIEWSTATE_RENDERING) *_CurrentParams = *params;
                if (self) self->RenderMainFinished(result);
            });
        },
        failureHandler());
}

void ViewController::RenderMainFinished(const platform::PlatformImage& result) {
    platform::Log("######end of dispatch _ProcessPreviewState=PROCESSPREVIEWSTATE_NONE");
    const bool stopped = _ProcessPreviewState.load() != PROCESSPREVIEWSTATE_RENDERING;
    if (!stopped && result.isNull()) {
        requestFailedWith(nullptr);
        return;
    }
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    if (!stopped && !result.isNull()) {
        mainViewController_->setCenterImage(result);
        model_[MODEL_RENDERED]->CopyFrom(*model_[MODEL_CURRENT]);
        // The slider and pickers show the parameters the result was rendered with.
        setupScrollRadioButtons();
    }
    HideProgress();
    setButtonsVisible(true);
    if (ScrolledImageController* pane = mainViewController_->centerViewController())
        pane->scrollView()->setPinchEnabled(true);
    emit renderFinished();
    renderEnded();
}

void ViewController::BreakRendering() {
    platform::Log("Break Rendering!");
    _ProcessPreviewState = PROCESSPREVIEWSTATE_BREAK;
    platform::Log("wait until previous will be brolen");
    QPointer<ViewController> self(this);
    whenRenderEnds([self] {
        platform::LogF("until while thread. _ProcessPreviewState=%d", int(_ProcessPreviewState.load()));
        platform::DispatchAsyncMain([self] {
            if (!self) return;
            // The previous result and its settings come back.
            MainViewController* container = self->mainViewController_;
            container->setImageOnly(container->centerImage(), false);
            platform::Log("BreakRendering");
            if (self->model_[MODEL_RENDERED]->preset()) {
                self->model_[MODEL_CURRENT]->CopyFrom(*self->model_[MODEL_RENDERED]);
                self->model_[MODEL_CURRENT]->setWasChanged(true);
            }
            self->setupScrollRadioButtons();
            self->setButtonsVisible(true);
        });
    });
}

void ViewController::ShowPreview(std::shared_ptr<ModelParams> M) {
    MainViewController* container = mainViewController_;
    if (_ProcessPreviewState.load() != PROCESSPREVIEWSTATE_NONE) {
        platform::Log("Already rendered!");
        setupCurModel(MODEL_CURRENT);
        ProcessPresetAsync(sourceImage(), M, 1.0f);
        setupScrollRadioButtons();
        return;
    }
    const platform::PlatformImage source = sourceImage();
    if (source.isNull()) {
        platform::Log("ShowPreview: no source image");
        return;
    }
    if (previewImage_.isNull()) {
        previewImage_ = container->MakePreviewImage(source, QString::fromStdString(M->size()));
        _curPreviewSize = QString::fromStdString(M->size());
    }
    bool placeholder = false;
    if (container->previewImage().isNull()) {
        float scale = float(platform::MainScreenScale());
        if (scale <= 0) scale = 1;
        platform::LogF("Screen scale=@%fx", double(scale));
        scale = std::min(scale, 2.0f);
        const QSizeF size = previewImage_.size();
        container->setPreviewImage(
            Drawing::imageWithColor(Qt::white, QRectF(0, 0, size.width() / scale, size.height() / scale)));
        placeholder = true;
    }
    setupCurModel(MODEL_PREVIEW);
    if (container->state() == STATE_PREVIEW) {
        platform::Log("preview is already shown");
        setupScrollRadioButtons();
    } else {
        if (container->state() == STATE_LEFT) {
            platform::Log("showPreview");
            ModelParams::swapModels(*model_[MODEL_CURRENT], *model_[MODEL_PREVIEW]);
        }
        if (!container->previewImage().isNull())
            container->ShowPreview();
        else
            container->ReturnCenterView();
    }

    ScrolledImageController* right = container->rightViewController();
    if (!right) {
        platform::Log("_mainViewController.rightViewController.view=nil!!!!");
        return;
    }
    QPointer<ui::ActivityIndicatorView> spinner = new ui::ActivityIndicatorView(
        placeholder ? ui::ActivityIndicatorView::Style::Gray : ui::ActivityIndicatorView::Style::WhiteLarge, right);
    spinner->setCenter(QPointF(right->bounds().width() / 2, right->bounds().height() / 2));
    spinner->hidesWhenStopped = true;
    spinner->startAnimating();

    // The preview render works on the reduced source with the mask brought to its size, at the
    // preview's scale, and leaves the current parameters and cached background as they were.
    const platform::PlatformImage preview = previewImage_;
    platform::PlatformImage mask = maskImage();
    if (!mask.isNull() && mask.size() != preview.size())
        mask = Drawing::imageWithImage(mask, Drawing::ScaledToFillToSize{preview.size()});
    const EffectParams savedParams = *_CurrentParams;
    const cv::Mat savedBackground = _CachedBackground;
    _PreviewScale = container->previewScaleF();
    // Buttons off, so that no live render starts beside the preview render.
    setButtonsVisible(false);
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    QPointer<ViewController> self(this);
    auto restore = [self, spinner, savedParams, savedBackground](const platform::PlatformImage& result,
                                                                  std::exception_ptr failure) {
        const bool stopped = _ProcessPreviewState.load() != PROCESSPREVIEWSTATE_RENDERING;
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
        *_CurrentParams = savedParams;
        _CachedBackground = savedBackground;
        _PreviewScale = 1.0f;
        if (spinner) {
            spinner->stopAnimating();
            spinner->deleteLater();
        }
        if (!self) return;
        // A stopped or failed render keeps what the pane showed; a failed one says so.
        if (!stopped && !result.isNull()) self->mainViewController_->setPreviewImage(result);
        self->setButtonsVisible(true);
        if (!stopped && result.isNull()) {
            platform::Log("the preview render did not finish");
            self->alertFailure(failure);
        }
        self->renderEnded();
    };
    auto params = std::make_shared<EffectParams>(savedParams);
    platform::DispatchAsyncOnNewQueue(
        "render preview",
        [preview, mask, M, restore, params, sink = progressHandle()] {
            ProgressReporting reporting(sink);
            const platform::PlatformImage result = ProcessPreset(preview, mask, *M, *params);
            platform::DispatchAsyncMain([restore, result] { restore(result, nullptr); });
        },
        [restore](std::exception_ptr error) {
            platform::DispatchAsyncMain([restore, error] { restore(platform::PlatformImage(), error); });
        });
}

void ViewController::longPressPreset(const QString& preset) {
    if (_ProcessPreviewState.load() != PROCESSPREVIEWSTATE_NONE) {
        platform::Log("already in rendering process");
        return;
    }
    if (sourceImage().isNull() || preset.isEmpty()) return;
    // The held preset becomes the choice of the preview's slot; the current result keeps its own.
    _curPreset = preset;
    auto M = std::make_shared<ModelParams>();
    M->setSharpness(_curSharpness.toStdString());
    M->setSize(curSize().toStdString());
    M->setPreset(preset.toStdString());
    ShowPreview(M);
}
