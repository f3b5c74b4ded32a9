// The export-size sheet of the editing screen: six working sizes, the current one checked; a
// choice stores the size and re-derives the source (and its mask) at the new size.
#include "app/export_size_sheet.h"
#include "app/source_limitation.h"
#include "app/source_view_controller.h"
#include "app/view_controller.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/ui/device.h"

// This tag marks the size sheet so that actionSheet can tell its answers from those of other
// sheets.
constexpr int kSizeSheetTag = 100;

// The first three rows go through localization, and the last three are shown as written. The row
// at current gets a check mark prefix; an index outside 0 to 5 checks none.
QStringList SizeSheetTitles(int current) {
    struct Row {
        const char* title;
        bool localized;
    };
    static const Row rows[6] = {{"Small (640px)", true},  {"Medium (860px)", true}, {"Large (1024px)", true},
                                {"XL (2048px)", false},   {"XXL (3072px)", false},  {"XXXL (3585px)", false}};
    QStringList titles;
    for (int i = 0; i < 6; ++i) {
        const QString title = rows[i].localized ? platform::LocalizedString(rows[i].title) : QString(rows[i].title);
        titles << (i == current ? QString::fromUtf8("\u2713 %1").arg(title) : title);
    }
    return titles;
}

void ViewController::pressSettings() {
    platform::Log("Settings pressed");
    // The atomic index is read once, only to mark the current row.
    const QStringList titles = SizeSheetTitles(_SourceLimitationIndex.load());
    auto* sheet = new ui::ActionSheet(platform::LocalizedString("Select the Desired Image Export Size"), this,
                                      platform::LocalizedString("Close"), QString(), titles);
    if (ui::CurrentIdiom() == ui::Idiom::Pad) {
        const QRectF bar = toolbar_->frame();
        platform::LogF("rect=%f %f %f %f", bar.x(), bar.y(), bar.width(), bar.height());
        sheet->showFromRect(bar, this, true);
    } else {
        sheet->showInView(this);
    }
    // actionSheet later reads this tag to recognise the answer.
    sheet->setTag(kSizeSheetTag);
}

void ViewController::actionSheet(ui::ActionSheet* sheet, long index) {
    // Only the six rows choose a size; the cancel button and a dismissal (-1) change nothing.
    if (sheet->tag() == kSizeSheetTag && index >= 0 && index <= 5) {
        platform::Log("actionSheet");
        // The current model is marked changed before the size is applied and stored.
        model_[MODEL_CURRENT]->setWasChanged(true);
        _SourceLimitationIndex = int32_t(index);
        ApplySourceLimitationIndex();
        // The index is stored under SOURCELIMITATION and flushed at once.
        platform::Defaults::SetInteger("SOURCELIMITATION", _SourceLimitationIndex.load());
        platform::Defaults::Synchronize();
        // Setting the stored source again derives it at the new size; with nothing stored, only
        // the setting changes.
        const platform::PlatformImage stored = SourceViewController::GetStored();
        if (!stored.isNull()) setSourceImage(stored);
    }
    // Every answer is logged, cancel and dismissal included.
    platform::LogF("Index = %ld - Title = %s", index, sheet->buttonTitleAtIndex(index).toUtf8().constData());
}
