// Writes a HEIC photo that carries a portrait effects matte, to try the matte road by hand
// or in tests: the photo (a given picture, or a colour gradient) and a matte with a soft
// white subject in the middle of a black background.
// Usage: make_matte_heic output.heic [photo file] [longest side, default 64]
//        (without a photo file: a 64 x 48 gradient and a 32 x 24 matte)
#include "platform/image/image_file.h"
#include "platform/image/heic_matte_writer.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include <cstdio>

namespace {

QImage Gradient(int w, int h) {
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixelColor(x, y, QColor(x * 255 / w, y * 255 / h, 90));
    return image;
}

// White in an upright ellipse around the middle, fading to black at its rim.
QImage SubjectMatte(int w, int h) {
    QImage matte(w, h, QImage::Format_Grayscale8);
    matte.fill(Qt::black);
    QPainter painter(&matte);
    painter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient glow(QPointF(w / 2.0, h / 2.0), std::min(w, h) * 0.4);
    glow.setColorAt(0.0, Qt::white);
    glow.setColorAt(0.8, Qt::white);
    glow.setColorAt(1.0, Qt::black);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(QPointF(w / 2.0, h / 2.0), w * 0.3, h * 0.4);
    return matte;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_matte_heic output.heic [photo file] [longest side]\n");
        return 2;
    }
    QImage photo = Gradient(64, 48);
    if (argc >= 3) {
        const platform::ImageReadResult read = platform::ReadImageFile(QString::fromLocal8Bit(argv[2]));
        if (read.image.isNull()) {
            std::fprintf(stderr, "make_matte_heic: %s\n", read.error.c_str());
            return 1;
        }
        photo = read.image.uprightBitmap();
        const int side = argc >= 4 ? std::max(16, std::atoi(argv[3])) : 64;
        photo = photo.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    const QImage matte = SubjectMatte(std::max(8, photo.width() / 2), std::max(8, photo.height() / 2));
    const platform::HeicMatteFile file = platform::EncodeHeicWithPortraitMatte(photo, matte);
    if (file.data.isEmpty()) {
        std::fprintf(stderr, "make_matte_heic: %s\n", file.error.c_str());
        return 1;
    }
    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly) || out.write(file.data) != file.data.size()) {
        std::fprintf(stderr, "make_matte_heic: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %d x %d photo, %d x %d matte, %lld bytes\n", argv[1], photo.width(), photo.height(),
                matte.width(), matte.height(), static_cast<long long>(file.data.size()));
    return 0;
}
