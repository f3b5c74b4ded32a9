#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorvane Lumetto");
    QMainWindow window;
    window.setWindowTitle("Quorvane Lumetto");
    window.resize(375, 667);
    window.show();
    return app.exec();
}
