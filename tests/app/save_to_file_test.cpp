// Save to File: where the dialog starts and the name it offers, the question before a file is
// replaced (typed into the real dialog), the one-line note that says where the file went, and a
// save that fails midway (a full disk), which leaves the old file as it was, nothing else, and an
// alert that says nothing was saved.
#include "platform/image/image_file.h"
#include "platform/ui/presentation.h"
#include "platform/ui/sheets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/resource.h>

namespace {

QImage Noise(int w, int h) {
    QImage image(w, h, QImage::Format_RGBA8888);
    uint32_t state = 7;
    for (int y = 0; y < h; ++y) {
        uchar* row = image.scanLine(y);
        for (int i = 0; i < 4 * w; ++i) {
            state = state * 1664525u + 1013904223u;
            row[i] = (i % 4 == 3) ? 255 : uchar(state >> 24);
        }
    }
    return image;
}

QByteArray Contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a person did in the save dialog and what it asked.
struct DialogRun {
    bool shown = false;
    QString question;  // the text of the question before a file is replaced, if one came
    bool stillOpenAfterAnswer = false;
    bool typedIntoFocusedField = false;
};

// Drives the save dialog the next SaveImageWithDialog opens: picks the PNG type when asked to
// (a key press on the type list), types the name (nullptr: keeps the one offered) and presses
// Return; a question is answered with `answer`; a dialog still open after that is cancelled.
DialogRun DriveSaveDialog(QWidget* parent, bool png, const char* typed, QMessageBox::StandardButton answer,
                          bool* saved) {
    DialogRun run;
    QTimer answerer;  // answers a question whenever one is up (inside the question's own loop)
    answerer.setInterval(10);
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        run.question = box->text();
        QTest::mouseClick(box->button(answer), Qt::LeftButton);
    });
    answerer.start();
    QTimer::singleShot(0, [&] {
        QFileDialog* dialog = nullptr;
        if (!QTest::qWaitFor([&] {
                dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                return dialog && dialog->isVisible();
            }))
            return;
        run.shown = dialog->objectName() == "saveToFileDialog" && dialog->testOption(QFileDialog::DontUseNativeDialog);
        if (png) {
            auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
            QTest::keyClick(types, Qt::Key_Down);
        }
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        // Typed as a person types: into the name field of the active dialog, which has the focus.
        dialog->activateWindow();
        name->setFocus();
        if (!QTest::qWaitFor([&] { return name->hasFocus(); })) return;
        run.typedIntoFocusedField = true;
        if (typed) {
            QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(name, typed);
        }
        QTest::keyClick(name, Qt::Key_Return);  // a question runs its loop within this
        if (dialog->isVisible()) {
            run.stillOpenAfterAnswer = true;
            QTest::keyClick(dialog, Qt::Key_Escape);
        }
    });
    *saved = ui::SaveImageWithDialog(parent, platform::PlatformImage(Noise(40, 30)), "Lumetto.jpg");
    return run;
}

}  // namespace

class SaveToFileTest : public QObject {
    Q_OBJECT
    QTemporaryDir home;

    QString at(const QString& name) const { return QDir(home.path()).filePath(name); }

private slots:
    void initTestCase() {
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", at(".config").toUtf8());
        QVERIFY(QDir(home.path()).mkpath("photos"));
    }

    void cleanup() {
        ui::SetCurrentPhotoFile({});
        ui::SetSavePathForTesting(std::nullopt);
        QDir(at("Pictures")).removeRecursively();
    }

    // The pictures folder, else the photo's folder, else home; never the working folder.
    void dialogStartsInThePicturesFolderWithThePhotosName() {
        const struct {
            bool pictures;
            const char* photo;
            const char* suggested;
            const char* expected;
        } cases[] = {
            {true, "photos/portrait.heic", "Lumetto.jpg", "Pictures/portrait-lumetto.jpg"},
            {true, "photos/portrait.heic", "Lumetto-square.jpg", "Pictures/portrait-lumetto-square.jpg"},
            {true, "", "Lumetto.jpg", "Pictures/Lumetto.jpg"},
            {false, "photos/holiday.jpg", "Lumetto.jpg", "photos/holiday-lumetto.jpg"},
            {false, "gone/holiday.jpg", "Lumetto.jpg", "holiday-lumetto.jpg"},
            {false, "", "Lumetto.jpg", "Lumetto.jpg"},
        };
        QVERIFY(QDir::setCurrent(at("photos")));
        for (const auto& c : cases) {
            QDir(at("Pictures")).removeRecursively();
            if (c.pictures) QVERIFY(QDir(home.path()).mkpath("Pictures"));
            ui::SetCurrentPhotoFile(*c.photo ? at(c.photo) : QString());
            QCOMPARE(ui::SuggestedSavePath(c.suggested), at(c.expected));
        }
    }

    // The question comes for the file that will be written, whatever was typed: No keeps the old
    // file byte for byte and returns to the dialog, Yes replaces it. The type chosen gives a name
    // without a suffix its own.
    void replacingAFileAsksAboutTheFileWritten() {
        const QByteArray old = "the old photo's bytes, not a picture at all";
        const struct {
            const char* existing;  // in the pictures folder; nullptr: none
            bool png;
            const char* typed;  // nullptr: the name offered
            QMessageBox::StandardButton answer;
            const char* asksAbout;  // nullptr: no question
            const char* written;    // nullptr: nothing written
        } cases[] = {
            {"holiday.jpg", false, "holiday", QMessageBox::No, "holiday.jpg", nullptr},
            {"holiday.jpg", false, "holiday", QMessageBox::Yes, "holiday.jpg", "holiday.jpg"},
            {"holiday.jpg", false, "holiday.jpg", QMessageBox::No, "holiday.jpg", nullptr},
            {"holiday.png", true, "holiday", QMessageBox::No, "holiday.png", nullptr},
            {"holiday.png", true, "holiday", QMessageBox::Yes, "holiday.png", "holiday.png"},
            {"holiday.v2.jpg", false, "holiday.v2", QMessageBox::No, "holiday.v2.jpg", nullptr},
            {"holiday.jpg", true, "holiday", QMessageBox::No, nullptr, "holiday.png"},
            {nullptr, false, "holiday", QMessageBox::No, nullptr, "holiday.jpg"},
            {"portrait-lumetto.jpg", false, nullptr, QMessageBox::No, "portrait-lumetto.jpg", nullptr},
            {nullptr, false, nullptr, QMessageBox::No, nullptr, "portrait-lumetto.jpg"},
        };
        QWidget window;
        window.resize(800, 600);
        window.show();
        ui::SetCurrentPhotoFile(at("photos/portrait.jpg"));
        for (const auto& c : cases) {
            const QString label = QString("%1 typed over %2 as %3, answered %4")
                                      .arg(c.typed ? c.typed : "(offered)", c.existing ? c.existing : "nothing",
                                           c.png ? "PNG" : "JPEG", c.answer == QMessageBox::Yes ? "Yes" : "No");
            QDir(at("Pictures")).removeRecursively();
            QVERIFY(QDir(home.path()).mkpath("Pictures"));
            const QString pictures = at("Pictures");
            if (c.existing) {
                QFile file(QDir(pictures).filePath(c.existing));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(old);
            }
            bool saved = false;
            const DialogRun run = DriveSaveDialog(&window, c.png, c.typed, c.answer, &saved);
            QVERIFY2(run.shown && run.typedIntoFocusedField, qPrintable(label));
            if (c.asksAbout) {
                QVERIFY2(run.question.contains(QString(c.asksAbout) + " already exists"),
                         qPrintable(label + ": asked '" + run.question + "'"));
            } else {
                QVERIFY2(run.question.isEmpty(), qPrintable(label + ": asked '" + run.question + "'"));
            }
            QStringList expectedFiles;
            if (c.existing) expectedFiles << c.existing;
            if (c.written && !expectedFiles.contains(c.written)) expectedFiles << c.written;
            expectedFiles.sort();
            QCOMPARE(QDir(pictures).entryList(QDir::Files | QDir::Hidden, QDir::Name), expectedFiles);
            if (c.existing && (!c.written || QString(c.written) != c.existing))
                QVERIFY2(Contents(QDir(pictures).filePath(c.existing)) == old, qPrintable(label));
            QCOMPARE(saved, c.written != nullptr);
            // No returns to the dialog, which the person then cancels.
            QCOMPARE(run.stillOpenAfterAnswer, c.asksAbout && !c.written);
            if (!c.written) continue;
            const QString written = QDir(pictures).filePath(c.written);
            const QByteArray bytes = Contents(written);
            QVERIFY2(bytes.startsWith(QString(c.written).endsWith(".png") ? "\x89PNG" : "\xFF\xD8"), qPrintable(label));
            QCOMPARE(platform::ReadImageFile(written).image.size(), QSizeF(40, 30));
            QCOMPARE(ui::LastSaveNote(), "Saved to " + QDir::toNativeSeparators(written));
        }
    }

    void savedFileIsNamedInOneLine() {
        QWidget window;
        window.resize(600, 400);
        window.show();
        const QString path = at("saved.png");
        ui::SetSavePathForTesting(path);
        QVERIFY(ui::SaveImageWithDialog(&window, platform::PlatformImage(Noise(40, 30)), "Lumetto.jpg"));
        QCOMPARE(platform::ReadImageFile(path).image.size(), QSizeF(40, 30));
        QCOMPARE(ui::LastSaveNote(), "Saved to " + QDir::toNativeSeparators(path));
        auto* note = window.findChild<QLabel*>("saveNote");
        QVERIFY(note && note->isVisible());
        QCOMPARE(note->text(), ui::LastSaveNote());
        QVERIFY(window.rect().contains(note->geometry()));
    }

    // No file may grow past 8 KB while the save runs: the write fails midway, as on a full disk.
    void failedSaveKeepsTheOldFileAndSaysNothingWasSaved() {
        QWidget window;
        const QString path = at("old.jpg");
        const QByteArray old(5000, 'o');
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(old);
        }
        ui::ClearLastAlert();
        ui::SetSavePathForTesting(path);
        bool saved = true;
        {
            const auto handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit previous{};
            getrlimit(RLIMIT_FSIZE, &previous);
            rlimit capped = previous;
            capped.rlim_cur = 8192;
            setrlimit(RLIMIT_FSIZE, &capped);
            saved = ui::SaveImageWithDialog(&window, platform::PlatformImage(Noise(300, 200)), "Lumetto.jpg");
            setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, handler);
        }
        QVERIFY(!saved);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == old);
        QCOMPARE(QDir(home.path()).entryList({"old*"}, QDir::Files | QDir::Hidden), QStringList{"old.jpg"});
        QCOMPARE(ui::LastAlert().title, QString("Cannot save the picture"));
        QVERIFY2(ui::LastAlert().message.startsWith("Nothing was saved"), qPrintable(ui::LastAlert().message));
        QVERIFY(!ui::LastAlert().message.contains(home.path()));
    }
};

QTEST_MAIN(SaveToFileTest)
#include "save_to_file_test.moc"
