// The image pane and the panel container.
#include "app/main_view_controller.h"
#include "engine/render_state.h"
#include "platform/ui/device.h"

#include <QTest>

namespace {
// The pixel content is irrelevant to these tests; only the bitmap size and scale matter. The last
// preview test shows that size() is read in points, so a 600x400 bitmap at scale 2 measures
// 300x200.
platform::PlatformImage Picture(int w, int h, double scale = 1.0) {
    QImage bitmap(w, h, QImage::Format_RGBA8888);
    bitmap.fill(Qt::darkCyan);
    return platform::PlatformImage(bitmap, scale);
}
}  // namespace

class PanesTest : public QObject {
    Q_OBJECT
private slots:
    // The fit picks the tighter ratio: 375/2048 ≈ 0.1831 beats 500/1536 ≈ 0.3255, and the zoom
    // starts at that minimum. The image then spans 375 by 1536·0.1831 = 281.25, and the vertical
    // insets of (500 − 281.25)/2 = 109.375 centre it.
    void paneFitsAndCentresAPicture() {
        ScrolledImageController pane;
        pane.setFrame(QRectF(0, 0, 375, 500));
        pane.setImage(Picture(2048, 1536));
        ui::ScrollView* scroll = pane.scrollView();
        QVERIFY(qAbs(scroll->minimumZoomScale() - 375.0 / 2048.0) < 1e-9);
        QVERIFY(qAbs(scroll->zoomScale() - 0.1831) < 1e-4);
        QCOMPARE(scroll->maximumZoomScale(), 1.0);
        QCOMPARE(pane.imageView()->frame().size(), QSizeF(375, 281.25));
        QCOMPARE(scroll->contentInset(), QMarginsF(0, 109.375, 0, 109.375));

        // A new picture of another size keeps the frame and the zoom.
        scroll->setZoomScale(0.5);
        // setImageOnly swaps only the picture. The zoom stays 0.5 and the image view keeps the old
        // picture's frame at that zoom, 2048·0.5 by 1536·0.5 = 1024 by 768, even though the new
        // image is 100x80.
        pane.setImageOnly(Picture(100, 80));
        QCOMPARE(scroll->zoomScale(), 0.5);
        QCOMPARE(pane.imageView()->frame().size(), QSizeF(1024, 768));
        QCOMPARE(pane.image().size(), QSizeF(100, 80));

        // A null picture removes the image view. For the next picture, 750x1000 in 375x500 fits at
        // exactly 0.5, so the zoom check cannot tell a kept zoom from a new fit.
        pane.setImage(platform::PlatformImage());
        QVERIFY(!pane.imageView());
        pane.setImage(Picture(750, 1000));
        QCOMPARE(scroll->zoomScale(), 0.5);
    }

    // With no earlier picture there is no frame to keep, so setImageOnly fits like setImage:
    // 375/750 = 0.5, giving 375x250 and insets of (500 − 250)/2 = 125.
    void imageOnlyBeforeAnyImageLoadsAndFits() {
        ScrolledImageController pane;
        pane.setFrame(QRectF(0, 0, 375, 500));
        pane.setImageOnly(Picture(750, 500));
        QCOMPARE(pane.scrollView()->zoomScale(), 0.5);
        QCOMPARE(pane.scrollView()->contentInset(), QMarginsF(0, 125, 0, 125));
    }

    // _PreviewBoxFactor is a global set when the container is built. Phone at scale 3 and pad at
    // scale 2 give 0.33; phone at 2 and pad at 1 give 0.5.
    void previewBoxFactorFollowsIdiomAndScale() {
        struct Case {
            ui::Idiom idiom;
            double scale;
            float factor;
        } cases[] = {{ui::Idiom::Phone, 3, 0.33f}, {ui::Idiom::Pad, 2, 0.33f}, {ui::Idiom::Phone, 2, 0.5f},
                     {ui::Idiom::Pad, 1, 0.5f}};
        for (const Case& c : cases) {
            ui::SetIdiom(c.idiom);
            platform::SetMainScreenScale(c.scale);
            MainViewController container;
            QCOMPARE(_PreviewBoxFactor, c.factor);
        }
        // The idiom and screen scale are process-wide, so they are put back for the slots that
        // follow.
        ui::SetIdiom(ui::Idiom::Pad);
        platform::SetMainScreenScale(1);
    }

    // With the factor forced to 0.5 and a 375x600 container, small and square sources come back
    // unchanged at preview scale 1. The 3000x2000 source comes back as 600x400 at scale 1.5, and
    // the same value is published in the global _PreviewScale.
    void reducedPreviewSource() {
        MainViewController container;
        container.setInitialSize(375, 600);
        _PreviewBoxFactor = 0.5f;

        platform::PlatformImage small = container.MakePreviewImage(Picture(100, 50), "Medium");
        QCOMPARE(small.size(), QSizeF(100, 50));
        QCOMPARE(container.previewScaleF(), 1.0f);
        QCOMPARE(_PreviewScale.load(), 1.0f);

        platform::PlatformImage large = container.MakePreviewImage(Picture(3000, 2000), "Medium");
        QCOMPARE(large.size(), QSizeF(600, 400));
        QCOMPARE(container.previewScaleF(), 1.5f);
        QCOMPARE(_PreviewScale.load(), 1.5f);

        platform::PlatformImage square = container.MakePreviewImage(Picture(300, 300), "Medium");
        QCOMPARE(square.size(), QSizeF(300, 300));
        QCOMPARE(container.previewScaleF(), 1.0f);
        // Reset so later code sees the default preview scale rather than whatever the last call
        // left.
        _PreviewScale = 1.0f;
    }

    // A scale-1 preview is stored at scale 2, halving its size in points. An image already at
    // scale 2 keeps the same bitmap, which is checked by its cache key.
    void previewImageAtScaleOneIsHalved() {
        MainViewController container;
        container.setPreviewImage(Picture(600, 400, 1.0));
        QCOMPARE(container.previewImage().size(), QSizeF(300, 200));
        QCOMPARE(container.previewImage().scale(), 2.0);
        const platform::PlatformImage retina = Picture(600, 400, 2.0);
        container.setPreviewImage(retina);
        QCOMPARE(container.previewImage().size(), QSizeF(300, 200));
        QCOMPARE(container.previewImage().bitmap().cacheKey(), retina.bitmap().cacheKey());
    }

    // Side panes are created only when their picture arrives: none exist after viewDidAppear. The
    // left pane, once made, is reused. It is named "LeftView", has tag 2 and a 0.95 transform, and
    // brings the tap recognisers to four.
    void sidePanesNeedTheirPictures() {
        MainViewController container;
        container.setFrame(QRectF(0, 0, 375, 600));
        container.viewDidAppear();
        QVERIFY(!container.getLeftView());
        QVERIFY(!container.getRightView());
        QVERIFY(!container.showingLeftPanel());
        QCOMPARE(container.state(), STATE_CENTER);

        container.setLeftImage(Picture(300, 200));
        QWidget* left = container.getLeftView();
        QVERIFY(left);
        QCOMPARE(container.getLeftView(), left);  // one pane, made once
        QCOMPARE(container.findChildren<ScrolledImageController*>("LeftView").size(), 1);
        QCOMPARE(container.findChildren<ui::TapGestureRecognizer*>().size(), 4);  // centre and left: two taps each
        QCOMPARE(container.leftViewController()->tag(), 2);
        QVERIFY(qAbs(container.leftViewController()->transformScale() - 0.95) < 1e-12);
        QVERIFY(container.showingLeftPanel());
    }

    // setImageOnly(…, true) shows a picture without storing it as centerImage, and ignores a null
    // one. setCenterImageOnly(null) clears both the stored and the shown picture but keeps the
    // zoom. Only setCenterImage(null) drops the image view.
    void centreImageSetters() {
        MainViewController container;
        container.setFrame(QRectF(0, 0, 375, 600));
        container.setCenterImage(Picture(750, 600));
        QCOMPARE(container.centerViewController()->scrollView()->zoomScale(), 0.5);
        container.setImageOnly(Picture(10, 10), true);
        QCOMPARE(container.centerImage().size(), QSizeF(750, 600));  // not stored as the result
        QCOMPARE(container.centerViewController()->imageView()->image().size(), QSizeF(10, 10));
        container.setImageOnly(platform::PlatformImage(), true);  // nil: nothing
        QCOMPARE(container.centerViewController()->imageView()->image().size(), QSizeF(10, 10));
        container.setCenterImageOnly(platform::PlatformImage());
        QVERIFY(container.centerImage().isNull());
        QVERIFY(container.centerViewController()->imageView()->image().isNull());
        QCOMPARE(container.centerViewController()->scrollView()->zoomScale(), 0.5);
        container.setCenterImage(platform::PlatformImage());
        QVERIFY(!container.centerViewController()->imageView());
    }
};

QTEST_MAIN(PanesTest)
#include "panes_test.moc"
