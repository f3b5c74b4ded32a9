// Draws the screens' pictures as one set of clean line glyphs: the toolbar pattern and buttons,
// the folder thumbs and every control and picker picture of UI_ICONS. Pictures are written at
// twice their size in points as "name@2x.png".
// Usage: make_ui_icons [resources folder]   (default: the source tree's resources/)
#include "engine/tone_curves.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// kInk is the default colour for Line and SoftDisc, and kAccent marks the selected or active parts
// of glyphs.
const QColor kInk(58, 58, 60);
const QColor kAccent(10, 132, 255);
const QColor kWarm(255, 159, 10);
constexpr double kScale = 2.0;  // pixels per point

// main sets g_root before any call to Icon. g_written counts calls to Icon, whether or not the
// save succeeded.
QString g_root;
int g_written = 0;

// A canvas of the given size in points; the painter works in points.
void Icon(const QString& folder, const QString& name, double w, double h, const std::function<void(QPainter&)>& draw) {
    // The size in points is multiplied by kScale and truncated to whole pixels: 50 points gives
    // 100 pixels. The transparent fill leaves everything outside the glyph clear.
    QImage image(int(w * kScale), int(h * kScale), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // After this scale, every coordinate in the draw callbacks is in points.
        p.scale(kScale, kScale);
        draw(p);
    }
    // An empty folder writes straight into the root. A failed save is only reported on stderr, and
    // main returns 0 regardless.
    const QString dir = folder.isEmpty() ? g_root : g_root + "/" + folder;
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + "@2x.png";
    if (!image.save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    ++g_written;
}

// Round caps and joins keep the ends and corners of the line glyphs soft.
QPen Line(double width = 2.0, const QColor& color = kInk) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

void Gear(QPainter& p, QPointF c, double r) {
    QPainterPath path;
    const int teeth = 8;
    // There are 16 arcs, each 0.7 of π/8 wide. Even ones sit at full radius and odd ones at 0.78
    // r, and the lineTo between one arc's end and the next arc's start draws the tooth flanks,
    // which gives 8 teeth. For the settings glyph (r = 15), the root is at 11.7 and the hub ring
    // at 4.8.
    for (int i = 0; i < teeth * 2; ++i) {
        const double a0 = (i - 0.35) * M_PI / teeth, a1 = (i + 0.35) * M_PI / teeth;
        const double rr = i % 2 == 0 ? r : r * 0.78;
        const QPointF p0 = c + QPointF(std::cos(a0), std::sin(a0)) * rr;
        const QPointF p1 = c + QPointF(std::cos(a1), std::sin(a1)) * rr;
        if (i == 0) path.moveTo(p0); else path.lineTo(p0);
        path.lineTo(p1);
    }
    path.closeSubpath();
    p.setPen(Line(2.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.drawEllipse(c, r * 0.32, r * 0.32);
}

void SoftDisc(QPainter& p, QPointF c, double r, double softness, const QColor& color = kInk) {
    QRadialGradient g(c, r);
    // `softness` is the outer fraction of the radius that fades to clear. The clamp keeps the hard
    // stop below the stop at 1. For example, softness 0.45 with r = 16 is solid out to 8.8 points
    // and then fades.
    const double hard = std::clamp(1.0 - softness, 0.0, 0.999);
    g.setColorAt(0, color);
    g.setColorAt(hard, color);
    QColor clear = color;
    clear.setAlpha(0);
    g.setColorAt(1, clear);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, r, r);
}

// At most four rhombi are drawn. They are painted from the back (largest y) to the front, so the
// top one, tinted with the accent, lands last. The label is independent of count: "10Layers" shows
// four rhombi captioned "10".
void Layers(QPainter& p, int count, const QString& label) {
    const int shown = std::min(count, 4);
    for (int i = shown - 1; i >= 0; --i) {
        const double y = 16 + i * 6;
        QPolygonF rhombus({QPointF(25, y - 7), QPointF(41, y), QPointF(25, y + 7), QPointF(9, y)});
        p.setPen(Line(1.8));
        p.setBrush(i == 0 ? QColor(10, 132, 255, 60) : QColor(255, 255, 255, 230));
        p.drawPolygon(rhombus);
    }
    QFont f = QGuiApplication::font();
    f.setPixelSize(11);
    f.setBold(true);
    p.setFont(f);
    p.setPen(kAccent);
    p.drawText(QRectF(0, 36, 50, 14), Qt::AlignCenter, label);
}

// Level 0 gives an unsaturated dark grey (lightness 0.15), and level 1 a saturated light orange
// (lightness 0.85). Rays run from radius 16 out by 6 + 6·level, so level 0.5 ends at 25.
void Sun(QPainter& p, double level) {  // level 0 (dark) .. 1 (bright)
    const QPointF c(30, 30);
    const QColor fill = QColor::fromHslF(0.11, 0.9 * level, 0.15 + 0.7 * level);
    p.setPen(Line(2.2));
    for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        const double len = 6 + 6 * level;
        p.drawLine(c + QPointF(std::cos(a), std::sin(a)) * 16, c + QPointF(std::cos(a), std::sin(a)) * (16 + len));
    }
    p.setBrush(fill);
    p.drawEllipse(c, 12, 12);
}

void SaturationWheel(QPainter& p, double saturation) {
    const QPointF c(30, 30);
    const int segments = 12;
    p.setPen(QPen(Qt::white, 1));
    for (int i = 0; i < segments; ++i) {
        // Colours are capped at full saturation, so Saturation125 shows the same slices as
        // Saturation100 and differs only by the ring below.
        const QColor color = QColor::fromHsvF(double(i) / segments, std::min(saturation, 1.0), 0.95);
        p.setBrush(color);
        // drawPie takes angles in sixteenths of a degree: each slice starts at i·480 and spans
        // 480, which is 30 degrees.
        p.drawPie(QRectF(8, 8, 44, 44), int(i * 360.0 / segments * 16), int(360.0 / segments * 16));
    }
    if (saturation > 1.0) {  // more than natural: a bold ring
        p.setPen(Line(2.5, kAccent));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, 24, 24);
    }
    p.setPen(Line(1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, 22, 22);
}

void CurveGraph(QPainter& p, int type) {
    ToneCurve curve{};
    // Type 0 and any value outside 1 to 5 draw the identity curve.
    switch (type) {
    case 1: SetCurvePreset1(&curve); break;
    case 2: SetCurvePreset2(&curve); break;
    case 3: SetCurvePreset3(&curve); break;
    case 4: SetCurvePreset4(&curve); break;
    case 5: SetCurvePreset5(&curve); break;
    default: SetIdentityCurve(&curve); break;
    }
    const QRectF box(4, 4, 32, 32);
    p.setPen(QPen(QColor(200, 200, 205), 0.8));
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawRoundedRect(box, 3, 3);
    for (int i = 1; i < 4; ++i) {
        p.drawLine(QPointF(box.left() + box.width() * i / 4, box.top()), QPointF(box.left() + box.width() * i / 4, box.bottom()));
        p.drawLine(QPointF(box.left(), box.top() + box.height() * i / 4), QPointF(box.right(), box.top() + box.height() * i / 4));
    }
    QPainterPath path;
    for (int i = 0; i < 256; ++i) {
        // The 256 table entries span the 32-point box, with y flipped so that 255 is at the top.
        // For example, lut[128] = 128 maps to about (20.06, 19.94).
        const QPointF at(box.left() + box.width() * i / 255.0, box.bottom() - box.height() * curve.lut[i] / 255.0);
        if (i == 0) path.moveTo(at); else path.lineTo(at);
    }
    p.setPen(Line(1.8, type == 0 ? kInk : kAccent));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

void Folder(QPainter& p, bool open) {
    p.setPen(Line(2.0));
    p.setBrush(QColor(10, 132, 255, 40));
    QPainterPath back;
    back.moveTo(8, 14);
    back.lineTo(19, 14);
    back.lineTo(23, 18);
    back.lineTo(42, 18);
    back.lineTo(42, 38);
    back.lineTo(8, 38);
    back.closeSubpath();
    p.drawPath(back);
    // The open flap leans out to x = 46 and is filled nearly white, so it hides the lower back.
    // The closed folder only gets a line across at y = 22.
    if (open) {
        QPainterPath front;
        front.moveTo(8, 38);
        front.lineTo(13, 24);
        front.lineTo(46, 24);
        front.lineTo(42, 38);
        front.closeSubpath();
        p.setBrush(QColor(255, 255, 255, 240));
        p.drawPath(front);
    } else {
        p.drawLine(QPointF(8, 22), QPointF(42, 22));
    }
}

void Toolbar(bool dark) {
    Icon("", dark ? "toolbar_dark" : "toolbar", 50, 50, [dark](QPainter& p) {
        QLinearGradient g(0, 0, 0, 50);
        g.setColorAt(0, dark ? QColor(44, 44, 46) : QColor(250, 250, 252));
        g.setColorAt(1, dark ? QColor(28, 28, 30) : QColor(232, 232, 237));
        p.fillRect(QRectF(0, 0, 50, 50), g);
        p.setPen(Qt::NoPen);
        p.setBrush(dark ? QColor(255, 255, 255, 10) : QColor(0, 0, 0, 8));
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x) p.drawEllipse(QPointF(5 + x * 10 + (y % 2) * 5, 5 + y * 10), 0.9, 0.9);
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The platform is forced to offscreen before QGuiApplication exists. The application is also
    // needed for the font that Layers takes from QGuiApplication.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    g_root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(LUMETTO_SOURCE_DIR) + "/resources";

    // Top level: toolbar pattern, toolbar buttons and folder thumbs.
    Toolbar(false);
    Toolbar(true);
    Icon("", "acquire_camera", 30, 30, [](QPainter& p) {
        p.setPen(Line(2.0));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(3, 8, 24, 17), 3, 3);
        p.drawLine(QPointF(10, 8), QPointF(12, 5));
        p.drawLine(QPointF(12, 5), QPointF(18, 5));
        p.drawLine(QPointF(18, 5), QPointF(20, 8));
        p.drawEllipse(QPointF(15, 16.5), 5, 5);
    });
    Icon("", "editmask", 30, 30, [](QPainter& p) {
        p.setPen(Line(2.0));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(12, 10), 4.5, 4.5);  // a head and shoulders
        QPainterPath body;
        body.moveTo(3, 26);
        body.cubicTo(3, 18, 21, 18, 21, 26);
        p.drawPath(body);
        p.setPen(Line(2.4, kAccent));
        p.drawLine(QPointF(18, 20), QPointF(27, 5));  // the brush
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(17.5, 21.5), 1.8, 1.8);
    });
    Icon("", "export", 30, 30, [](QPainter& p) {
        p.setPen(Line(2.0));
        p.setBrush(Qt::NoBrush);
        QPainterPath box;
        box.moveTo(10, 12);
        box.lineTo(6, 12);
        box.lineTo(6, 27);
        box.lineTo(24, 27);
        box.lineTo(24, 12);
        box.lineTo(20, 12);
        p.drawPath(box);
        p.drawLine(QPointF(15, 3), QPointF(15, 19));
        p.drawLine(QPointF(10, 8), QPointF(15, 3));
        p.drawLine(QPointF(20, 8), QPointF(15, 3));
    });
    Icon("", "FolderOpen", 50, 50, [](QPainter& p) { Folder(p, true); });
    Icon("", "FolderClose", 50, 50, [](QPainter& p) { Folder(p, false); });

    // Strip thumbs.
    Icon("UI_ICONS", "settings", 50, 50, [](QPainter& p) { Gear(p, QPointF(25, 25), 15); });
    Icon("UI_ICONS", "about", 50, 50, [](QPainter& p) {
        p.setPen(Line(2.0));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(25, 25), 15, 15);
        p.drawLine(QPointF(25, 22), QPointF(25, 33));
        p.setBrush(kInk);
        p.drawEllipse(QPointF(25, 16.5), 1.6, 1.6);
    });
    const double softness[3] = {0.05, 0.45, 0.95};
    const char* sharpness[3] = {"bright_darkest", "bright_med", "bright_light"};
    for (int i = 0; i < 3; ++i)
        Icon("UI_ICONS", sharpness[i], 50, 50, [&, i](QPainter& p) {
            p.setPen(Line(1.2, QColor(200, 200, 205)));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(25, 25), 17, 17);
            SoftDisc(p, QPointF(25, 25), 16, softness[i]);
        });
    Icon("UI_ICONS", "2Layers", 50, 50, [](QPainter& p) { Layers(p, 2, "2"); });
    // The label is not the number of rhombi: count 3 is drawn under the label "5".
    Icon("UI_ICONS", "5Layers", 50, 50, [](QPainter& p) { Layers(p, 3, "5"); });
    Icon("UI_ICONS", "10Layers", 50, 50, [](QPainter& p) { Layers(p, 4, "10"); });
    const double radius[3] = {7, 11, 15};
    const char* foreSize[3] = {"foreSizeSmall", "foreSizeNorm", "foreSizeBig"};
    for (int i = 0; i < 3; ++i)
        Icon("UI_ICONS", foreSize[i], 50, 50, [&, i](QPainter& p) {
            const QPointF c(25, 25);
            p.setPen(Line(1.0, QColor(190, 190, 195)));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(c, 17, 17);
            p.setPen(Line(2.0, kAccent));
            p.setBrush(QColor(10, 132, 255, 35));
            p.drawEllipse(c, radius[i], radius[i]);
            p.setPen(Line(1.8));
            // 0.7071 is cos 45°, so the radius line runs up and to the right to the circle's edge.
            p.drawLine(c, c + QPointF(radius[i] * 0.7071, -radius[i] * 0.7071));
            p.setBrush(kInk);
            p.drawEllipse(c, 1.6, 1.6);
        });
    const double fxSize[4] = {4, 7, 10, 13};
    const char* fx[4] = {"fx_small", "fx_med", "fx_lg", "fx_giant"};
    for (int i = 0; i < 4; ++i)
        Icon("UI_ICONS", fx[i], 50, 50, [&, i](QPainter& p) {
            // The glow's radius is 1.6 times the outline's, and only its inner 30% is solid. For
            // fx_small that is radius 6.4, solid to 1.92 points.
            SoftDisc(p, QPointF(25, 25), fxSize[i] * 1.6, 0.7, kAccent);
            p.setPen(Line(1.6));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(25, 25), fxSize[i], fxSize[i]);
        });

    // Picker rows.
    const double bright[5] = {0.0, 0.25, 0.5, 0.75, 1.0};
    const char* brightNames[5] = {"BrightOff60", "Bright-50", "BrightNormal", "Bright25", "Bright50"};
    for (int i = 0; i < 5; ++i) Icon("UI_ICONS", brightNames[i], 60, 60, [&, i](QPainter& p) { Sun(p, bright[i]); });
    const double sat[4] = {0.0, 0.5, 1.0, 1.25};
    const char* satNames[4] = {"Saturation0", "Saturation50", "Saturation100", "Saturation125"};
    for (int i = 0; i < 4; ++i) Icon("UI_ICONS", satNames[i], 60, 60, [&, i](QPainter& p) { SaturationWheel(p, sat[i]); });
    for (int i = 0; i <= 5; ++i)
        Icon("UI_ICONS", QString("Curves%1").arg(i, 2, 10, QChar('0')), 40, 40, [i](QPainter& p) { CurveGraph(p, i); });

    // Mask editor tools.
    Icon("UI_ICONS", "Paint", 50, 50, [](QPainter& p) {
        p.setPen(Line(2.0));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(34, 10), QPointF(22, 28));
        p.drawRoundedRect(QRectF(30, 6, 8, 6), 2, 2);
        QPainterPath tip;
        tip.moveTo(22, 28);
        tip.cubicTo(16, 28, 14, 36, 10, 40);
        tip.cubicTo(18, 40, 25, 36, 24, 30);
        p.setBrush(kInk);
        p.drawPath(tip);
    });
    Icon("UI_ICONS", "Clear", 50, 50, [](QPainter& p) {
        p.setPen(Line(2.0));
        // save and restore keep the rotation on the eraser only, so the baseline drawn after it
        // stays level.
        p.save();
        p.translate(25, 25);
        p.rotate(-40);
        p.setBrush(QColor(255, 69, 58, 60));
        p.drawRoundedRect(QRectF(-14, -7, 28, 14), 3, 3);
        p.drawLine(QPointF(-3, -7), QPointF(-3, 7));
        p.restore();
        p.drawLine(QPointF(10, 40), QPointF(40, 40));
    });
    const double brush[3] = {3, 6, 10};
    const char* brushNames[3] = {"sizeSmall", "sizeNorm", "sizeBig"};
    for (int i = 0; i < 3; ++i)
        Icon("UI_ICONS", brushNames[i], 50, 50, [&, i](QPainter& p) {
            p.setPen(Line(1.0, QColor(190, 190, 195)));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(25, 25), 14, 14);
            p.setPen(Qt::NoPen);
            p.setBrush(kInk);
            p.drawEllipse(QPointF(25, 25), brush[i], brush[i]);
        });

    // The count includes pictures whose save failed.
    std::printf("wrote %d pictures into %s\n", g_written, qPrintable(g_root));
    return 0;
}
