// GoogleTest main with a Qt application on the offscreen platform, so that tests can use
// QImage, QPainter, fonts and the main queue; OpenCV's loops run on the program's own pool.
#include "engine/parallel_loops.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    UseOwnParallelLoops();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
