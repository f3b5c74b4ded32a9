// Draws the grey star and bokeh sprites of the bundle (resources/STARS/star01.png .. star05.png,
// bokeh01.png .. bokeh06.png): grey shapes on black, 256 pixels square.
// Usage: make_sprites [output folder]   (default: the source tree's resources/STARS)
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QTransform>
#include <QtMath>

#include <cstdio>
#include <functional>
#include <string>

namespace {

// Every sprite is drawn on a kSide square canvas, and all the helpers below centre their shapes on
// (kCentre, kCentre), which is (128, 128).
constexpr int kSide = 256;
constexpr double kCentre = kSide / 2.0;

// Turns a brightness from 0 to 1 into a grey, rounding and then clamping, so values past either
// end give black or white. For example, 0.55 gives qRound(140.25) = 140.
QColor Grey(double v) {
    const int g = qBound(0, qRound(v * 255.0), 255);
    return QColor(g, g, g);
}

// A soft round glow: brightness `peak` at the centre, falling off like a Gaussian of `sigma` pixels.
void Glow(QPainter& p, double radius, double sigma, double peak) {
    // The radius of the gradient matches the ellipse below, so the stops run from the centre (t =
    // 0) to the rim (t = 1).
    QRadialGradient gradient(QPointF(kCentre, kCentre), radius);
    for (int i = 0; i <= 16; ++i) {
        const double t = i / 16.0;
        const double r = t * radius;
        // The (1 - t) factor brings every glow to black exactly at its rim, even where the
        // Gaussian has not yet decayed. For Star4 (radius 60, sigma 16, peak 0.7) at t = 0.25: r =
        // 15, exp(-0.44) ≈ 0.644, and 0.7 * 0.644 * 0.75 ≈ 0.338, which gives grey 86.
        const double v = peak * std::exp(-0.5 * (r / sigma) * (r / sigma)) * (1.0 - t);
        gradient.setColorAt(t, Grey(v));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(QPointF(kCentre, kCentre), radius, radius);
}

// A thin ray from the centre along `degrees`, `length` pixels each way, `width` pixels wide at
// the centre, fading toward its tips.
void Ray(QPainter& p, double degrees, double length, double width, double peak) {
    // The gradient is radial about the centre, so a ray's brightness depends only on distance from
    // the centre. At `length`, where the diamond's tips are, it reaches black.
    QRadialGradient gradient(QPointF(kCentre, kCentre), length);
    gradient.setColorAt(0.0, Grey(peak));
    gradient.setColorAt(0.08, Grey(peak * 0.75));
    gradient.setColorAt(0.3, Grey(peak * 0.35));
    gradient.setColorAt(0.65, Grey(peak * 0.1));
    gradient.setColorAt(1.0, Qt::black);
    QPolygonF diamond;
    // The diamond is built about the origin: its tips lie at ±length on the x axis and its full
    // width is at x = 0. With translate then rotate, QTransform turns each point by `degrees`
    // first and then moves it to the centre.
    diamond << QPointF(-length, 0) << QPointF(0, -width / 2) << QPointF(length, 0) << QPointF(0, width / 2);
    QTransform turn;
    turn.translate(kCentre, kCentre);
    turn.rotate(degrees);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawPolygon(turn.map(diamond));
}

// Rays evenly spread over half a turn (each ray runs both ways from the centre).
void Rays(QPainter& p, int count, double first, double length, double width, double peak) {
    // Rays are spaced 180/count degrees apart, starting at `first`. For Star6 (count 3, first 90)
    // that gives 90, 150 and 210 degrees, which is six arms 60 degrees apart.
    for (int i = 0; i < count; ++i) Ray(p, first + 180.0 * i / count, length, width, peak);
}

// Two rays at 0 and 90 degrees give four arms. The second, wider and dimmer pass adds a broad base
// under them, and because Save draws stars with Plus, the overlapping levels add up.
void Star4(QPainter& p) {
    Glow(p, 60, 16, 0.7);
    Rays(p, 2, 0, 124, 7, 1.0);
    Rays(p, 2, 0, 80, 22, 0.25);
}

void Star6(QPainter& p) {
    Glow(p, 56, 15, 0.7);
    Rays(p, 3, 90, 120, 6, 1.0);
    Rays(p, 3, 90, 70, 18, 0.25);
}

// Rays at 0/90 and 45/135 give eight arms, the diagonal ones shorter. Four wide dim rays 45
// degrees apart then lay a faint base under all eight.
void Star8(QPainter& p) {
    Glow(p, 56, 14, 0.7);
    Rays(p, 2, 0, 124, 6, 1.0);
    Rays(p, 2, 45, 78, 5, 0.8);
    Rays(p, 4, 0, 50, 16, 0.2);
}

// Two glows are stacked additively: a wide faint halo and a tighter core.
void SoftSparkle(QPainter& p) {
    Glow(p, 110, 30, 0.55);
    Glow(p, 40, 9, 0.6);
    Rays(p, 2, 0, 70, 5, 0.55);
    Rays(p, 2, 45, 36, 4, 0.35);
}

// The horizontal streak is drawn twice, once narrow and bright and once wide and dim, so it gets a
// soft skirt.
void CrossFlare(QPainter& p) {
    Glow(p, 70, 18, 0.65);
    Ray(p, 0, 126, 9, 1.0);    // long horizontal streak
    Ray(p, 0, 126, 30, 0.2);
    Ray(p, 90, 64, 6, 0.8);    // short vertical
    // Ray leaves the pen at NoPen and a gradient brush set, so both are replaced here so that only
    // an outline is stroked.
    p.setBrush(Qt::NoBrush);   // faint halo ring
    p.setPen(QPen(Grey(0.16), 3));
    p.drawEllipse(QPointF(kCentre, kCentre), 52, 52);
}

// A flat shape of `body` brightness with a brighter edge of `rim` brightness.
void RimmedShape(QPainter& p, const QPainterPath& shape, double body, double rim, double rimWidth) {
    // The body is filled first. Clipping to the shape then keeps only the inner half of each
    // stroke centred on the outline.
    p.setPen(Qt::NoPen);
    p.setBrush(Grey(body));
    p.drawPath(shape);
    p.setClipPath(shape);
    p.setBrush(Qt::NoBrush);
    // The edge brightens in steps toward the outline, as a lens's out-of-focus disc does.
    const int steps = 10;
    for (int i = 0; i < steps; ++i) {
        const double t = (i + 1.0) / steps;
        // Each stroke is narrower and brighter than the one before and is painted over it, so
        // brightness climbs toward the edge. For RoundRimmed (rimWidth 12, body 0.55, rim 0.9),
        // step 0 is 24 wide (12 visible inside) at grey 149, and step 9 is 2.4 wide at grey 230.
        p.setPen(QPen(Grey(body + (rim - body) * t), 2 * rimWidth * (steps - i) / steps, Qt::SolidLine, Qt::RoundCap,
                      Qt::RoundJoin));
        p.drawPath(shape);
    }
    // Clipping is turned off here so that later drawing with this painter is not limited to the
    // shape.
    p.setClipping(false);
}

// Corners sit on a circle of `radius` about the centre, starting at firstDegrees and spaced
// 360/corners apart. Since y points down, -90 puts the first corner straight up.
QPainterPath RegularPolygon(int corners, double radius, double firstDegrees) {
    QPolygonF polygon;
    for (int i = 0; i < corners; ++i) {
        const double a = qDegreesToRadians(firstDegrees + 360.0 * i / corners);
        polygon << QPointF(kCentre + radius * std::cos(a), kCentre + radius * std::sin(a));
    }
    QPainterPath path;
    path.addPolygon(polygon);
    path.closeSubpath();
    return path;
}

QPainterPath Disc(double radius) {
    QPainterPath path;
    path.addEllipse(QPointF(kCentre, kCentre), radius, radius);
    return path;
}

void RoundRimmed(QPainter& p) { RimmedShape(p, Disc(112), 0.55, 0.9, 12); }

// The gradient radius equals the disc radius of 118, so the soft falloff ends in black at the
// edge.
void RoundSoft(QPainter& p) {
    QRadialGradient gradient(QPointF(kCentre, kCentre), 118);
    gradient.setColorAt(0.0, Grey(0.8));
    gradient.setColorAt(0.5, Grey(0.7));
    gradient.setColorAt(0.8, Grey(0.4));
    gradient.setColorAt(1.0, Qt::black);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(QPointF(kCentre, kCentre), 118, 118);
}

void Pentagon(QPainter& p) { RimmedShape(p, RegularPolygon(5, 114, -90), 0.55, 0.85, 10); }

void Hexagon(QPainter& p) { RimmedShape(p, RegularPolygon(6, 112, -90), 0.55, 0.85, 10); }

// The path runs from the bottom tip up the left lobe to the dip at (128, 66), then back down the
// right lobe. Its control points mirror about x = 128 (60↔196, 16↔240, 92↔164 and so on), so the
// heart is symmetric.
void Heart(QPainter& p) {
    QPainterPath path;
    path.moveTo(kCentre, 226);
    path.cubicTo(60, 170, 16, 128, 20, 86);
    path.cubicTo(24, 44, 62, 26, 92, 30);
    path.cubicTo(112, 33, 124, 46, kCentre, 66);
    path.cubicTo(132, 46, 144, 33, 164, 30);
    path.cubicTo(194, 26, 232, 44, 236, 86);
    path.cubicTo(240, 128, 196, 170, kCentre, 226);
    path.closeSubpath();
    RimmedShape(p, path, 0.55, 0.85, 10);
}

// A dim inner disc is drawn first, then the annulus between radii 84 and 112. The gradient's first
// stop, 0.75, equals 84/112, so it lands exactly on the inner edge. The brightest stop, 0.87, is
// about 97 pixels out.
void Ring(QPainter& p) {
    QPainterPath ring = Disc(112).subtracted(Disc(84));
    p.setPen(Qt::NoPen);
    p.setBrush(Grey(0.12));
    p.drawPath(Disc(84));
    QRadialGradient gradient(QPointF(kCentre, kCentre), 112);
    gradient.setColorAt(0.75, Grey(0.6));
    gradient.setColorAt(0.87, Grey(1.0));
    gradient.setColorAt(1.0, Grey(0.7));
    p.setBrush(gradient);
    p.drawPath(ring);
}

// With `additive`, CompositionMode_Plus makes overlapping glows and rays add up. Bokeh shapes use
// normal painting, so later strokes cover earlier ones.
bool Save(const QString& folder, const char* name, const std::function<void(QPainter&)>& draw, bool additive) {
    QImage canvas(kSide, kSide, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    {
        // The painter lives in its own block so it is finished before the canvas is converted and
        // saved.
        QPainter p(&canvas);
        p.setRenderHint(QPainter::Antialiasing, true);
        if (additive) p.setCompositionMode(QPainter::CompositionMode_Plus);
        draw(p);
    }
    const QString path = QDir(folder).filePath(QString::fromLatin1(name) + ".png");
    // Every colour drawn is a grey, and the canvas is written as an 8-bit grayscale PNG.
    if (!canvas.convertToFormat(QImage::Format_Grayscale8).save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The platform must be chosen before QGuiApplication is built. This sets offscreen only when
    // the caller has not chosen a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                    : QString::fromUtf8(LUMETTO_SOURCE_DIR) + "/resources/STARS";
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(folder));
        return 1;
    }
    // `&=` keeps going after a failure, so every sprite is still attempted, and the exit status is
    // 1 if any of them failed.
    bool ok = true;
    ok &= Save(folder, "star01", Star4, true);
    ok &= Save(folder, "star02", Star6, true);
    ok &= Save(folder, "star03", Star8, true);
    ok &= Save(folder, "star04", SoftSparkle, true);
    ok &= Save(folder, "star05", CrossFlare, true);
    ok &= Save(folder, "bokeh01", RoundRimmed, false);
    ok &= Save(folder, "bokeh02", RoundSoft, false);
    ok &= Save(folder, "bokeh03", Pentagon, false);
    ok &= Save(folder, "bokeh04", Hexagon, false);
    ok &= Save(folder, "bokeh05", Heart, false);
    ok &= Save(folder, "bokeh06", Ring, false);
    return ok ? 0 : 1;
}
