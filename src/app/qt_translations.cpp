/*
 * Installs Qt's own texts in the system's language, except that C and English systems get Chinese,
 * which is also the fallback when no matching file loads.
 */
#include "app/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace {

const QLocale kChinese(QLocale::Chinese, QLocale::China);

bool load(QTranslator& translator, const QLocale& locale) {
    return translator.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

}  // namespace

QLocale qtTextsLocale(const QLocale& system) {
    if (system.language() == QLocale::C || system.language() == QLocale::English)
        return kChinese;
    return system;
}

bool installQtTranslations(QCoreApplication& app, const QLocale& system) {
    auto* translator = new QTranslator(&app);
    if (load(*translator, qtTextsLocale(system)) || load(*translator, kChinese)) {
        QCoreApplication::installTranslator(translator);
        return true;
    }
    // When both loads fail nothing is installed, and the caller learns of it from the false
    // result.
    delete translator;
    return false;
}
