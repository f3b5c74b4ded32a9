// The Background and Foreground pickers: what a chosen row changes in the parameters and the
// current slot, and the pickers following the parameters without choosing a row that is not there.
#include "app/view_controller.h"
#include "engine/effect_params.h"
#include "engine/preset_library.h"
#include "engine/render_state.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localization.h"

#include <QFontMetricsF>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

namespace {
using Field = std::function<float(const EffectParams&)>;
}

// All slots share one editor and run in declaration order. Later slots therefore start from the
// picker rows and parameters that earlier ones left. The temporary directories keep user data and
// defaults away from real settings.
class PickersTest : public QObject {
    Q_OBJECT
    QTemporaryDir userData;
    QTemporaryDir settings;
    std::unique_ptr<ViewController> editor;

    // The MODEL_CURRENT slot holds the preset and wasChanged flag that a picker choice updates.
    std::shared_ptr<ModelParams> current() { return editor->model()[MODEL_CURRENT]; }

private slots:
    // The localization table is reloaded after the resource root moves, so labels come from the
    // source tree's resources. The wait for a positive thumbHeight ensures layout has happened
    // before any picker is used.
    void initTestCase() {
        platform::Bundle::SetResourceRoot(std::string(LUMETTO_SOURCE_DIR) + "/resources");
        platform::ReloadLocalizationTable();
        platform::Bundle::SetUserDataFolder(userData.path().toStdString());
        platform::Defaults::UseFile(settings.filePath("defaults.ini"));
        editor = std::make_unique<ViewController>();
        editor->setFrame(QRectF(0, 0, 420, 760));
        editor->show();
        QVERIFY(QTest::qWaitFor([&] { return editor->thumbHeight() > 0; }));
    }

    // Every choice in these cases clears the slot's preset, except the effect type (tag 1), which
    // sets it to the row's file. Only the background pickers (tags 1, 3, 4) raise wasChanged. The
    // value itself is read from the global _CurrentParams, not from the slot.
    void chosenRowSetsItsParameter() {
        struct Case {
            int tag;
            long row;
            Field field;
            float value;
            bool wasChanged;
            std::optional<std::string> preset;  // the slot's preset after the choice
        } cases[] = {
            {1, 2, [](const EffectParams& p) { return float(p.backEffect); }, 2, true, EffectTypeRows()[2].file},
            {3, 0, [](const EffectParams& p) { return p.backBrightness; }, -100, true, std::nullopt},
            {3, 4, [](const EffectParams& p) { return p.backBrightness; }, 75, true, std::nullopt},
            {4, 3, [](const EffectParams& p) { return p.backSaturation; }, 140, true, std::nullopt},
            {5, 4, [](const EffectParams& p) { return float(p.useCurves); }, 4, false, std::nullopt},
            {6, 0, [](const EffectParams& p) { return p.foreBrightness; }, -25, false, std::nullopt},
            {7, 1, [](const EffectParams& p) { return p.foreSaturation; }, 50, false, std::nullopt},
        };
        for (const Case& c : cases) {
            const QByteArray what = QByteArray("picker ") + QByteArray::number(c.tag) + " row " + QByteArray::number(c.row);
            ui::PickerView* picker = editor->pickerWithTag(c.tag);
            QVERIFY2(picker, what);
            // Each case starts from the same slot state, so the expected preset and flag reflect
            // this choice alone.
            current()->setPreset("preset01");
            current()->setWasChanged(false);
            editor->didSelectRow(picker, c.row, 0);
            QVERIFY2(c.field(*_CurrentParams) == c.value, what);
            QVERIFY2(current()->wasChanged() == c.wasChanged, what);
            QVERIFY2(current()->preset() == c.preset, what);
            // A new effect type also carries the slot's size and sharpness into the editor's
            // current values.
            if (c.tag == 1) {
                QCOMPARE(QString::fromStdString(current()->size()), editor->curSize());
                QCOMPARE(QString::fromStdString(current()->sharpness()), editor->curSharpness());
            }
            // A choice may start a preview render; waiting for it to end keeps the next case from
            // landing mid-render.
            QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        }
    }

    // All pickers are first put on row 1. An effect one past the last row and a brightness of −60
    // or curves of −1 match no row, and those pickers stay on 1. Background saturation 140 lands
    // on row 3, foreground brightness 75 on row 3, and foreground saturation 120 on row 0.
    void pickersFollowTheParametersWithinTheirRows() {
        for (int tag : {1, 3, 4, 5, 6, 7}) editor->pickerWithTag(tag)->selectRow(1, 0, false);
        EffectParams& p = *_CurrentParams;
        p.backEffect = int32_t(editor->pickerWithTag(1)->numberOfRowsInComponent(0));  // one past the last row
        p.backBrightness = -60;
        p.backSaturation = 140;
        p.useCurves = -1;
        p.foreBrightness = 75;
        p.foreSaturation = 120;
        editor->setPickersValues();
        const std::pair<int, long> expected[] = {{1, 1}, {3, 1}, {4, 3}, {5, 1}, {6, 3}, {7, 0}};
        for (auto [tag, row] : expected) {
            ui::PickerView* picker = editor->pickerWithTag(tag);
            QVERIFY2(picker->selectedRowInComponent(0) == row, QByteArray("picker ") + QByteArray::number(tag));
            QVERIFY(picker->selectedRowInComponent(0) < picker->numberOfRowsInComponent(0));
        }
    }

    // Both saturation pickers use this mapping: 0 → row 0, 50 → 1, 100 → 2, 140 and above → 3.
    // Every other value, such as 99, 124 or 125–139, falls to row 0.
    void saturationRowsStartAt140() {
        // "Saturation125" is the row of 140 and above; 125 to 139 match no row.
        const std::pair<float, long> cases[] = {{0, 0},   {50, 1},  {99, 0},  {100, 2}, {124, 0},
                                                {125, 0}, {139, 0}, {140, 3}, {141, 3}, {200, 3}};
        EffectParams& p = *_CurrentParams;
        for (auto [value, row] : cases) {
            p.backSaturation = value;
            p.foreSaturation = value;
            editor->setPickersValues();
            const QByteArray what = "saturation " + QByteArray::number(value);
            QVERIFY2(editor->pickerWithTag(4)->selectedRowInComponent(0) == row, "background " + what);
            QVERIFY2(editor->pickerWithTag(7)->selectedRowInComponent(0) == row, "foreground " + what);
        }
    }

    // The first picker of each panel (tags 1 and 5) sits at (40, 40). Neighbours are spaced 85
    // apart: 125 to 210, and 393 to 478.
    void pickersSitAtTheirCentres() {
        // Turned sideways, each picker is placed by its centre in its panel.
        const std::pair<int, QPointF> cases[] = {{1, {40, 40}},  {3, {393, 40}}, {4, {478, 40}},
                                                 {5, {40, 40}},  {6, {125, 40}}, {7, {210, 40}}};
        for (auto [tag, centre] : cases)
            QVERIFY2(editor->pickerWithTag(tag)->center() == centre, QByteArray("picker ") + QByteArray::number(tag));
    }

    void labelsAndRowsAreShownWhole() {
        // Labels and the effect type's row titles fit their frames with the font they have.
        QList<ui::Label*> labels =
            editor->backgroundPanel()->innerPanel()->findChildren<ui::Label*>(Qt::FindDirectChildrenOnly);
        labels += editor->foregroundPanel()->innerPanel()->findChildren<ui::Label*>(Qt::FindDirectChildrenOnly);
        labels += editor->findChild<QWidget*>("pickerRowModels")->findChildren<ui::Label*>();
        QVERIFY(!labels.isEmpty());
        for (ui::Label* label : labels) {
            const QFontMetricsF metrics(label->font());
            const QByteArray what = label->text().toUtf8();
            QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->bounds().width(), what);
            QVERIFY2(metrics.height() <= label->bounds().height(), what);
        }
        // Every row view lies inside the area its picker shows for it.
        for (int tag : {1, 3, 4, 5, 6, 7}) {
            ui::PickerView* picker = editor->pickerWithTag(tag);
            // A row view's frame must lie within its parent's rectangle taken from the origin, so
            // no row title is clipped by the picker.
            for (long row = 0; row < picker->numberOfRowsInComponent(0); ++row) {
                ui::View* view = picker->viewForRow(row, 0);
                QVERIFY(view);
                const QRectF shown = QRectF(QPointF(0, 0), view->parentWidget()->size());
                QVERIFY2(shown.contains(view->frame()), QByteArray("picker ") + QByteArray::number(tag));
            }
        }
    }

    // The shared editor is destroyed once the last slot has run.
    void cleanupTestCase() { editor.reset(); }
};

QTEST_MAIN(PickersTest)
#include "pickers_test.moc"
