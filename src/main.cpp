#include "app/my_app.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("TORVA"));
    QApplication::setApplicationName(QStringLiteral("Flowdeck"));
    MyApp::applyTheme(app);

    MyApp root;
    root.run();
    return app.exec();
}
