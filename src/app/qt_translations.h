#pragma once

#include <QLocale>

class QCoreApplication;

// The language of Qt's own texts (file dialogs, standard buttons): the system's, where Qt speaks it and
// it is not English; otherwise Chinese, the language of every other word of the program.
QLocale qtTextsLocale(const QLocale& system);

// Installs Qt's translations (qtbase, from Qt's translations folder) for qtTextsLocale(system), falling
// back to Chinese when the system's language has none. False when none could be loaded (the texts stay
// English); the program runs on.
bool installQtTranslations(QCoreApplication& app, const QLocale& system = QLocale::system());
