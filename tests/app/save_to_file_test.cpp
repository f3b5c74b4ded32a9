// Save to File: where the dialog starts and the name it offers, the one-line note that says
// where the file went, and a save that fails midway (a full disk), which leaves the old file as
// it was, nothing else, and an alert that says nothing was saved.
#include "platform/image/image_file.h"
#include "platform/ui/presentation.h"
#include "platform/ui/sheets.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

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
