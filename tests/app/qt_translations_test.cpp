// Qt's own texts (file dialogs, standard buttons) speak the program's language: Chinese unless the
// system asks for another language Qt knows.
#include "app/qt_translations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QLibraryInfo>
#include <QPushButton>
#include <QTranslator>

#include <gtest/gtest.h>

namespace {

TEST(QtTranslations, TheSystemsLanguageOrChineseWhereTheSystemIsEnglishOrUnset) {
    const struct {
        QLocale system;
        QLocale::Language expected;
    } cases[] = {
        {QLocale::c(), QLocale::Chinese},
        {QLocale(QLocale::English, QLocale::UnitedStates), QLocale::Chinese},
        {QLocale(QLocale::Chinese, QLocale::Taiwan), QLocale::Chinese},
        {QLocale(QLocale::German, QLocale::Germany), QLocale::German},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qtTextsLocale(c.system).language(), c.expected) << c.system.name().toStdString();
}

TEST(QtTranslations, InstalledTheStandardButtonsSpeakChinese) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!QFile::exists(folder + QStringLiteral("/qtbase_zh_CN.qm")))
        GTEST_SKIP() << "Qt's Chinese translations are not installed (qt6-translations-l10n)";
    ASSERT_TRUE(installQtTranslations(*qApp, QLocale::c()));
    QDialogButtonBox box(QDialogButtonBox::Cancel);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), "取消");
    // The other tests of this run read Qt's texts untranslated.
    for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

}  // namespace
