/*
 * Starts the program: a request for help or a command line with an error ends in
 * finishCommandLine, otherwise the window is built and the parsed options are applied to it before
 * the event loop starts.
 */
#include "app/command_line.h"
#include "app/my_app.h"
#include "app/my_home_page.h"
#include "app/qt_translations.h"

#include <QApplication>

int main(int argc, char** argv) {
    // Decided on the raw arguments, so this path returns before any QApplication is constructed.
    if (asksForHelp(argc, argv))
        return finishCommandLine(
            parseCommandLine({QString::fromLocal8Bit(argv[0]), QStringLiteral("--help")}));
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("TORVA"));
    QApplication::setApplicationName(QStringLiteral("Flowdeck"));
    const CommandLineParse command = parseCommandLine(QApplication::arguments());
    if (command.helpRequested || !command.error.isEmpty())
        return finishCommandLine(command);
    MyApp::applyTheme(app);
    installQtTranslations(app);

    MyApp root;
    QWidget* window = root.run();
    applyCommandLine(command.options, root.serialModel(), window);
    return app.exec();
}
