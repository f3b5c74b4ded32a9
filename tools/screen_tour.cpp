// Takes the pictures of the screens for docs/: the detector's boxes over the photo while masking
// runs, the Background pickers, a preview in the right pane, the replaced result in the left
// pane, the mask editor with a stroke painted, the share sheet and the about screen over a
// rendered portrait. Run it in a real window, for example
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bin/screen_tour PHOTO docs
// With --dark after the folder it takes, under a dark desktop palette, the editing screen, its
// Background and Foreground pickers, the source chooser over it and the mask editor instead.
#include "app/about_view_controller.h"
#include "app/image_title.h"
#include "app/mask_editor_view_controller.h"
#include "app/progress.h"
#include "app/share_sheet.h"
#include "app/source_view_controller.h"
#include "app/view_controller.h"
#include "platform/foundation/log.h"
#include "platform/image/image_file.h"

#include "platform/ui/device.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

namespace {

void Save(QWidget* window, const QString& path) {
    if (!window || !window->grab().save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

// Runs the step after the delay on the main loop.
void After(int ms, std::function<void()> step) { QTimer::singleShot(ms, std::move(step)); }

// A dark desktop palette, as a dark theme of the desktop gives it.
QPalette DarkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(45, 45, 48));
    p.setColor(QPalette::WindowText, QColor(232, 232, 232));
    p.setColor(QPalette::Base, QColor(28, 28, 30));
    p.setColor(QPalette::AlternateBase, QColor(40, 40, 43));
    p.setColor(QPalette::Text, QColor(232, 232, 232));
    p.setColor(QPalette::Button, QColor(58, 58, 62));
    p.setColor(QPalette::ButtonText, QColor(232, 232, 232));
    p.setColor(QPalette::Mid, QColor(85, 85, 90));
    p.setColor(QPalette::Light, QColor(75, 75, 80));
    p.setColor(QPalette::Dark, QColor(20, 20, 22));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    return p;
}

// The window with the windows shown over it (a popover) drawn where they stand.
void SaveWithPopups(QWidget* window, const QString& path) {
    QPixmap picture = window->grab();
    QPainter painter(&picture);
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != window && top->isVisible() && top->parentWidget() && top->parentWidget()->window() == window)
            painter.drawPixmap(top->geometry().topLeft() - window->geometry().topLeft(), top->grab());
    painter.end();
    if (!picture.save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: screen_tour PHOTO OUTDIR [--dark]\n");
        return 2;
    }
    const QString photo = QString::fromLocal8Bit(argv[1]), out = QString::fromLocal8Bit(argv[2]);
    const bool dark = argc > 3 && QString::fromLocal8Bit(argv[3]) == "--dark";
    if (dark) QApplication::setPalette(DarkPalette());
    auto read = platform::ReadPhotoFile(photo);
    if (read.image.isNull()) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], read.error.c_str());
        return 1;
    }
    QMainWindow window;
    window.setWindowTitle("Quorvane Lumetto");
    auto* editor = new ViewController();
    window.setCentralWidget(editor);
    window.resize(600, 860);
    InstallEngineProgress();
    window.show();
    _MaskHintShown = true;  // the hint would cover the stroke

    if (dark) {
        QObject::connect(editor, &ViewController::renderFinished, &window, [&] {
            static bool done = false;
            if (done) return;
            done = true;
            After(400, [&] {
                Save(&window, out + "/dark-editing-screen.png");
                // The Background and Foreground folders, pickers and size thumbs.
                window.resize(940, 860);
            });
            After(800, [&] {
                const QWidget* backgroundHolder = editor->backgroundFolder()->parentWidget();
                editor->scrollView()->setContentOffset(QPointF(backgroundHolder->x() - 4, 0));
            });
            After(1200, [&] {
                Save(&window, out + "/dark-background-pickers.png");
                editor->scrollView()->setContentOffset(QPointF(0, 0));
                window.resize(600, 860);
            });
            After(1600, [&] {
                ui::SetIdiom(ui::Idiom::Pad);  // the chooser as a popover over the toolbar
                editor->showSource();
            });
            After(2200, [&] {
                SaveWithPopups(&window, out + "/dark-source-chooser.png");
                if (auto* chooser = editor->findChild<SourceViewController*>()) chooser->closeView();
                emit editor->editmaskButton()->touchUpInside(editor->editmaskButton());
            });
            After(2800, [&] {
                auto* mask = editor->findChild<MaskEditorViewController*>();
                Save(mask ? mask->window() : nullptr, out + "/dark-mask-editor.png");
                QCoreApplication::quit();
            });
        });
        After(100, [&] { editor->imageWasChosen(SourceViewController::ProcessLimitation(read.image)); });
        return app.exec();
    }

    // While masking runs: the photo with the detector's boxes, shown by the first progress step
    // with a picture. Masking starts on the main loop 0.3 s later and holds it, so the picture is
    // taken just before, as the window then stays (the boxes' fade-in most of the way).
    bool maskingTaken = false;
    SetProgressObserver([&](const std::optional<QString>&, float, bool withImage) {
        if (!withImage || maskingTaken) return;
        maskingTaken = true;
        QTimer::singleShot(270, &window, [&] { Save(&window, out + "/masking-boxes.png"); });
    });

    QObject::connect(editor, &ViewController::renderFinished, &window, [&] {
        static bool done = false;
        if (done) return;
        done = true;
        // A wider window with the strip scrolled to the Background folder: the Background and
        // Foreground pickers and the size thumbs between them.
        window.resize(940, 860);
        After(400, [&] {
            const QWidget* backgroundHolder = editor->backgroundFolder()->parentWidget();
            editor->scrollView()->setContentOffset(QPointF(backgroundHolder->x() - 4, 0));
        });
        After(800, [&] {
            Save(&window, out + "/background-pickers.png");
            editor->scrollView()->setContentOffset(QPointF(0, 0));
            window.resize(600, 860);
        });
        // A held preset previewed in the right pane, then promoted, the replaced result at the left.
        After(1200, [&] { editor->longPressPreset("new_zoom01"); });
        After(4200, [&] {
            Save(&window, out + "/preview-pane.png");
            editor->mainViewController()->movePanelPreview();
        });
        After(8200, [&] {
            editor->mainViewController()->movePanelRight();
        });
        After(9400, [&] { Save(&window, out + "/left-pane.png"); });
        After(10000, [&] { editor->mainViewController()->ReturnCenterView(); });
        After(10800, [&] {
        // The share sheet.
        editor->pressShare();
        After(400, [&] {
            Save(&window, out + "/share-sheet.png");
            if (auto* sheet = editor->findChild<CustomActivityController*>()) sheet->close();
            // The mask editor: a Clear stroke with the big brush across the photo's top.
            emit editor->editmaskButton()->touchUpInside(editor->editmaskButton());
            After(400, [&] {
                auto* mask = editor->findChild<MaskEditorViewController*>();
                if (!mask || !mask->drawingView()) {
                    std::fprintf(stderr, "no mask editor\n");
                    QCoreApplication::exit(1);
                    return;
                }
                mask->pressTool(mask->clearTool());
                mask->pressTool(mask->sizeTool(2));
                DrawingView* drawing = mask->drawingView();
                const QSizeF size = drawing->bounds().size();
                drawing->touchesBegan(QPointF(size.width() * 0.15, size.height() * 0.55));
                for (int i = 1; i <= 16; ++i)
                    drawing->touchesMoved(QPointF(size.width() * (0.15 + 0.04 * i), size.height() * (0.55 - 0.02 * i)));
                drawing->touchesEnded(QPointF(size.width() * 0.8, size.height() * 0.23));
                After(300, [&, mask] {
                    Save(mask->window(), out + "/mask-editor.png");
                    mask->backButton()->click();
                    After(4000, [&] {
                        editor->pressAbout();
                        After(600, [&] {
                            auto* about = editor->findChild<AboutViewController*>();
                            Save(about ? about->window() : nullptr, out + "/about-screen.png");
                            QCoreApplication::quit();
                        });
                    });
                });
            });
        });
        });
    });
    After(100, [&] { editor->imageWasChosen(SourceViewController::ProcessLimitation(read.image)); });
    return app.exec();
}
