#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("TORVA Flowdeck"));
    window.resize(1400, 750);
    window.show();
    return app.exec();
}
