// The serial-port dialog driven as a user would: it starts from the link's settings, offers the ports
// and rates, checks a typed rate, and hands the choice to the link only on "打开".
#include "widgets/com_widget.h"

#include "widgets/common_widget.h"

// The fixture uses gtest's macros without including them.
#include <gtest/gtest.h>

#include "../pages/kd71_device_fixture.h"
#include "../settings_sandbox.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

namespace {

using namespace kd71_test;

// Puts the real dialog and link on top of a scripted serial line. The ports and the settings
// folder are temporary, so results do not depend on the machine's own.
class ComDialogTest : public ::testing::Test {
  protected:
    ComDialogTest() {
        // The list the link made at its start (off this thread, before these ports were named) is in.
        QThreadPool::globalInstance()->waitForDone();
        settle();
        // Two "ports" the enumeration lists after the machine's own (if any).
        for (const char* name : {"portA", "portB"}) {
            // Opening for writing creates an empty file, which is enough for a path that only has
            // to be listed. Nothing here opens it as a device, since the line is a fake.
            QFile file(ports.filePath(QString::fromLatin1(name)));
            file.open(QIODevice::WriteOnly);
            portPaths << file.fileName();
        }
        // Kept so that the destructor can put it back: the environment belongs to the whole
        // process and outlives this fixture.
        previousExtra = qgetenv("FLOWDECK_EXTRA_PORTS");
#ifdef _WIN32
        // Windows paths contain a colon after the drive letter, so a colon cannot separate them
        // there.
        const QLatin1Char separator(';');
#else
        const QLatin1Char separator(':');
#endif
        // Set only after the link's first listing is done. Listings asked for later see the two
        // ports, and ThePortListIsMadeOffTheWindowThreadAndShownWhenItComes relies on the first
        // one lacking them.
        qputenv("FLOWDECK_EXTRA_PORTS", portPaths.join(separator).toLocal8Bit());
        // Has to come before setTouchScreen(), which already writes to the settings.
        keepSettingsIn(settingsDir.path());
        setTouchScreen(std::nullopt);

        // These two are not members of the fixture, so a choice made in an earlier test would
        // still be in them.
        selectedPort.clear();
        selectedBaudRate = 9600;
        mainWindow.resize(800, 500);
        mainWindow.show();
    }
    ~ComDialogTest() override {
        qputenv("FLOWDECK_EXTRA_PORTS", previousExtra);
    }

    // Without a value the key is removed, which is different from storing false: the dialog then
    // falls back on its own default.
    static void setTouchScreen(std::optional<bool> value) {
        QSettings settings(QStringLiteral("TORVA"), QStringLiteral("Flowdeck"));
        if (value)
            settings.setValue(QStringLiteral("TouchScreen"), *value);
        else
            settings.remove(QStringLiteral("TouchScreen"));
        settings.sync();
    }

    // Opens the dialog and lets the port listing it asked for (on a pool thread) come in.
    COMConfigDialog* open() {
        COMConfigDialog* dialog = showConfigCOM(&mainWindow, model);
        // The order counts: first the pool thread finishes, then settle() lets its result arrive
        // on this thread. The other way round, the list could come in after the test has started
        // looking.
        QThreadPool::globalInstance()->waitForDone();
        settle();
        return dialog;
    }

    // Finds a field through the label's buddy, so it also proves that caption and field are
    // linked. Gives null when no label has the caption or its buddy is not a combo box.
    static QComboBox* fieldByCaption(QWidget* root, const QString& caption) {
        for (QLabel* label : root->findChildren<QLabel*>())
            if (label->text() == caption)
                return qobject_cast<QComboBox*>(label->buddy());
        return nullptr;
    }

    static QPushButton* button(QWidget* root, const QString& text) {
        for (QPushButton* b : root->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }

    static void typeRate(QComboBox* box, const QString& text) {
        box->lineEdit()->setFocus();
        // Selecting the old text first makes the typed characters replace it instead of being
        // added to it.
        box->lineEdit()->selectAll();
        // Typing an empty string sends no key at all, so the selected text is deleted with
        // Backspace to get an empty field.
        if (text.isEmpty())
            QTest::keyClick(box->lineEdit(), Qt::Key_Backspace);
        else
            QTest::keyClicks(box->lineEdit(), text);
        // Return commits the entry, which is when the rate is checked.
        QTest::keyClick(box->lineEdit(), Qt::Key_Return);
        settle();
    }

    // The "波特率必须大于1" messages currently shown over `dialog`.
    static QList<ContentDialog*> rateMessages(QWidget* dialog) {
        // A message that was closed may still exist as a child for a while, hence the test for
        // visibility.
        QList<ContentDialog*> shown;
        for (ContentDialog* d : dialog->findChildren<ContentDialog*>())
            for (QLabel* label : d->findChildren<QLabel*>())
                if (label->text() == QStringLiteral("波特率必须大于1") && d->isVisible())
                    shown << d;
        return shown;
    }

    QTemporaryDir ports;
    QTemporaryDir settingsDir;
    QStringList portPaths;
    QByteArray previousExtra;
    // Members are destroyed from the last to the first. The window goes before the model, taking
    // any dialog still open with it, and the model goes before the line it refers to.
    FakeSerialLine line;
    ProbeModel model{line};
    QWidget mainWindow;
};

TEST_F(ComDialogTest, FirstOpeningPreselectsTheFirstPortAndTheLinkRate) {
    COMConfigDialog* dialog = open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("串口配置"));
    EXPECT_TRUE(dialog->isModal());

    QComboBox* port = fieldByCaption(dialog, QStringLiteral("串口号"));
    QComboBox* rate = fieldByCaption(dialog, QStringLiteral("波特率"));
    ASSERT_NE(port, nullptr);
    ASSERT_NE(rate, nullptr);
    // first() below needs a list that is not empty.
    ASSERT_FALSE(model.portList().isEmpty());
    EXPECT_TRUE(model.portList().contains(portPaths.first()));
    // Compared with the head of the link's list and not with portPaths, because the machine's own
    // ports may stand before the two made here.
    EXPECT_EQ(selectedPort, model.portList().first());
    EXPECT_EQ(port->currentText(), model.portList().first());
    EXPECT_EQ(rate->currentText(), QStringLiteral("9600"));
    QStringList rates;
    for (int i = 0; i < rate->count(); ++i) rates << rate->itemText(i);
    EXPECT_EQ(rates, (QStringList{"9600", "14400", "19200", "38400", "57600", "115200"}));
    QStringList buttons;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) buttons << b->text();
    EXPECT_EQ(buttons,
              (QStringList{QStringLiteral("查找设备"), QStringLiteral("打开"), QStringLiteral("关闭")}));
}

TEST_F(ComDialogTest, EveryOpeningStartsFromTheLinkNotFromAnEarlierChoice) {
    // Neither value is what a first opening would show, so seeing them proves they were read from
    // the link.
    model.setPortName(portPaths.last());
    model.setBaudRate(38400);
    COMConfigDialog* first = open();
    QComboBox* port = fieldByCaption(first, QStringLiteral("串口号"));
    EXPECT_EQ(port->currentText(), portPaths.last());
    EXPECT_EQ(fieldByCaption(first, QStringLiteral("波特率"))->currentText(), QStringLiteral("38400"));

    port->setCurrentIndex(port->findText(portPaths.first()));
    // Setting the index from code does not emit activated(), which Qt sends only for a choice by
    // the user. The test emits it to stand in for the click.
    emit port->activated(port->currentIndex());
    EXPECT_EQ(selectedPort, portPaths.first());
    EXPECT_EQ(model.portName(), portPaths.last()) << "choosing alone changes nothing in the link";
    first->close();
    settle();

    // selectedPort still holds the abandoned choice at this point, and the opening must overwrite
    // it with the link's port.
    COMConfigDialog* second = open();
    EXPECT_EQ(selectedPort, portPaths.last());
    EXPECT_EQ(fieldByCaption(second, QStringLiteral("串口号"))->currentText(), portPaths.last());
}

struct RateCase {
    const char* typed;
    bool accepted;
};

class TypedRate : public ComDialogTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(TypedRate, OnlyAWholeNumberOfAtLeastOneIsTaken) {
    const RateCase& c = GetParam();
    COMConfigDialog* dialog = open();
    QComboBox* rate = fieldByCaption(dialog, QStringLiteral("波特率"));
    ASSERT_TRUE(rate->isEditable());

    typeRate(rate, QString::fromUtf8(c.typed));

    // A refused entry leaves the rate the dialog opened with, and the field must show that number
    // again instead of the rejected text.
    const int expected = c.accepted ? QString::fromUtf8(c.typed).toInt() : 9600;
    EXPECT_EQ(selectedBaudRate, expected);
    EXPECT_EQ(rate->currentText(), QString::number(expected));
    const QList<ContentDialog*> messages = rateMessages(dialog);
    // A refusal gives exactly one message and an accepted rate gives none.
    ASSERT_EQ(messages.size(), c.accepted ? 0 : 1);
    if (!c.accepted) {
        QPushButton* close = button(messages.first(), QStringLiteral("关闭"));
        ASSERT_NE(close, nullptr);
        QTest::mouseClick(close, Qt::LeftButton);
        settle();
        // Closing the message must neither bring up another one nor change the rate.
        EXPECT_TRUE(rateMessages(dialog).isEmpty());
        EXPECT_EQ(selectedBaudRate, 9600);
    }
}

// 99999999999 consists of digits only but exceeds an int, so it is refused like text. 1 is the
// lowest rate taken, and 250000 shows that a rate outside the offered list is accepted when typed.
INSTANTIATE_TEST_SUITE_P(Cases, TypedRate,
                         ::testing::Values(RateCase{"0", false}, RateCase{"abc", false},
                                           RateCase{"-5", false}, RateCase{"", false},
                                           RateCase{"12.5", false}, RateCase{"99999999999", false},
                                           RateCase{"1", true}, RateCase{"250000", true},
                                           RateCase{"19200", true}));

TEST_F(ComDialogTest, TouchScreenOffersOnlyTheListedRates) {
    // Stored before the dialog is opened, as it decides whether the rate field is built editable.
    setTouchScreen(true);
    COMConfigDialog* dialog = open();
    QComboBox* rate = fieldByCaption(dialog, QStringLiteral("波特率"));
    EXPECT_FALSE(rate->isEditable());
    EXPECT_EQ(rate->count(), 6);
    rate->setCurrentIndex(rate->findText(QStringLiteral("57600")));
    emit rate->activated(rate->currentIndex());
    EXPECT_EQ(selectedBaudRate, 57600);
    EXPECT_EQ(rate->currentText(), QStringLiteral("57600"));
}

// On Windows the system's listing walks every device: the dialog never waits for it. It shows the list
// the link has (made before these ports were named) and the fresh one once the pool thread is done.
TEST_F(ComDialogTest, ThePortListIsMadeOffTheWindowThreadAndShownWhenItComes) {
    // Makes sure the check below means something: the fixture waited for the link's first listing
    // before it named the ports, so they cannot be in it.
    ASSERT_FALSE(model.portList().contains(portPaths.first()));
    // Calls showConfigCOM() directly because open() would wait for the new list, and the moment
    // before it arrives is what is examined here.
    COMConfigDialog* dialog = showConfigCOM(&mainWindow, model);
    QComboBox* port = fieldByCaption(dialog, QStringLiteral("串口号"));
    ASSERT_NE(port, nullptr);
    // The ports exist and are named by now, yet the field must still show the older list.
    EXPECT_EQ(port->findText(portPaths.first()), -1);
    QThreadPool::globalInstance()->waitForDone();
    settle();
    EXPECT_TRUE(model.portList().contains(portPaths.first()));
    EXPECT_NE(port->findText(portPaths.first()), -1);
    EXPECT_NE(port->findText(portPaths.last()), -1);
}

TEST_F(ComDialogTest, OpenHandsTheChoiceToTheLinkAndReportsSuccess) {
    COMConfigDialog* dialog = open();
    QComboBox* port = fieldByCaption(dialog, QStringLiteral("串口号"));
    port->setCurrentIndex(port->findText(portPaths.last()));
    emit port->activated(port->currentIndex());
    typeRate(fieldByCaption(dialog, QStringLiteral("波特率")), QStringLiteral("19200"));

    // Up to this click the choice exists only in the dialog; what the line was last asked to open
    // is checked afterwards.
    QTest::mouseClick(button(dialog, QStringLiteral("打开")), Qt::LeftButton);
    settle();

    EXPECT_TRUE(model.isOpen());
    EXPECT_EQ(line.lastName, portPaths.last());
    EXPECT_EQ(line.lastBaud, 19200);
    // Each entry is the bar's title and its text joined by "|". Comparing the whole list also
    // rules out a second bar.
    EXPECT_EQ(barTexts(&mainWindow), QStringList{QStringLiteral("成功|串口打开成功!")});
    EXPECT_EQ(mainWindow.findChild<InfoBar*>()->severity(), InfoBarSeverity::Success);
    EXPECT_TRUE(mainWindow.findChildren<COMConfigDialog*>().isEmpty()) << "the dialog closes itself";
}

TEST_F(ComDialogTest, OpenWhileOpenClosesTheOldPortFirst) {
    model.setPortName(portPaths.first());
    model.open();
    ASSERT_TRUE(model.isOpen());
    // The counters already include the opening above, so the test compares differences: one more
    // close and one more open.
    const int opens = line.opens;
    const int closes = line.closes;

    COMConfigDialog* dialog = open();
    QTest::mouseClick(button(dialog, QStringLiteral("打开")), Qt::LeftButton);
    settle();
    EXPECT_EQ(line.closes, closes + 1);
    EXPECT_EQ(line.opens, opens + 1);
    EXPECT_TRUE(model.isOpen());
}

TEST_F(ComDialogTest, FailedOpenReportsAnErrorAndKeepsTheNewSettings) {
    line.failOpen = true;
    COMConfigDialog* dialog = open();
    typeRate(fieldByCaption(dialog, QStringLiteral("波特率")), QStringLiteral("115200"));
    QTest::mouseClick(button(dialog, QStringLiteral("打开")), Qt::LeftButton);
    settle();

    EXPECT_FALSE(model.isOpen());
    // The link keeps the chosen port and rate although the opening failed, so the next opening of
    // the dialog starts from them.
    EXPECT_EQ(model.portName(), model.portList().first());
    EXPECT_EQ(model.baudRate(), 115200);
    // The message says which case it is (the scripted port reports the device gone).
    const QString expected =
        QStringLiteral("错误|串口打开失败! 找不到 %1：设备已拔出或不存在。").arg(model.portName());
    EXPECT_EQ(barTexts(&mainWindow), QStringList{expected});
    EXPECT_EQ(mainWindow.findChild<InfoBar*>()->severity(), InfoBarSeverity::Error);
}

// A path the system does not list (a pseudo-terminal, a network serial bridge) is typed into "串口号";
// it is checked only when the port opens, and a failure then names it with the usual reason.
TEST_F(ComDialogTest, ATypedPathIsOpenedAndAFailureNamesIt) {
    struct Case {
        bool fails;
        const char* bar;
    };
    const QString typed = QStringLiteral("/dev/pts/77");
    for (const Case& c : {Case{false, "成功|串口打开成功!"},
                          Case{true, "错误|串口打开失败! 找不到 %1：设备已拔出或不存在。"}}) {
        SCOPED_TRACE(c.fails);
        line.failOpen = c.fails;
        COMConfigDialog* dialog = open();
        QComboBox* port = fieldByCaption(dialog, QStringLiteral("串口号"));
        ASSERT_TRUE(port->isEditable());
        port->lineEdit()->selectAll();
        // Typed without Return and without activated(), unlike typeRate(), so the click on "打开"
        // has to pick up the text as it stands in the field.
        QTest::keyClicks(port->lineEdit(), typed);
        QTest::mouseClick(button(dialog, QStringLiteral("打开")), Qt::LeftButton);
        settle();
        EXPECT_EQ(model.portName(), typed);
        EXPECT_EQ(line.lastName, typed);
        EXPECT_EQ(model.isOpen(), !c.fails);
        // The success text has no %1, and arg() then leaves it unchanged. Only membership is
        // checked, since the bar of the first round may still be showing in the second.
        EXPECT_TRUE(barTexts(&mainWindow).contains(QString::fromUtf8(c.bar).arg(typed)))
            << barTexts(&mainWindow).join(u'\n').toStdString();
        // Closes the port opened in the first round, so that isOpen() in the second reflects only
        // the failed attempt.
        model.close();
        settle();
    }
    // The next opening shows the typed path, not another port.
    COMConfigDialog* again = open();
    // The path is in no listing, so it can only come from the port name kept in the link.
    EXPECT_EQ(fieldByCaption(again, QStringLiteral("串口号"))->currentText(), typed);
}

TEST_F(ComDialogTest, FindDeviceClosesTheDialogAndAsksToScanTheChosenPort) {
    COMConfigDialog* dialog = open();
    QString asked;
    QObject::connect(dialog, &COMConfigDialog::findDeviceRequested,
                     [&](const QString& port) { asked = port; });
    // No settle() follows: the request and the hiding of the dialog have to happen within the
    // click itself.
    QTest::mouseClick(button(dialog, QStringLiteral("查找设备")), Qt::LeftButton);
    EXPECT_EQ(asked, model.portList().first());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(model.isOpen());  // the scan window decides what happens to the port
}

TEST_F(ComDialogTest, CloseReportsTheClosedPort) {
    model.setPortName(portPaths.first());
    // Opened beforehand, so that the closed state checked below is the work of the button.
    model.open();
    COMConfigDialog* dialog = open();
    QTest::mouseClick(button(dialog, QStringLiteral("关闭")), Qt::LeftButton);
    settle();

    EXPECT_FALSE(model.isOpen());
    EXPECT_EQ(barTexts(&mainWindow), QStringList{QStringLiteral("状态|串口已关闭!")});
    EXPECT_EQ(mainWindow.findChild<InfoBar*>()->severity(), InfoBarSeverity::Info);
}

TEST_F(ComDialogTest, ResultStyleFollowsTheTitle) {
    // The last title is one the mapping does not know, and it falls back to Info like a plain
    // status.
    const std::vector<std::pair<QString, InfoBarSeverity>> cases{
        {QStringLiteral("成功"), InfoBarSeverity::Success},
        {QStringLiteral("错误"), InfoBarSeverity::Error},
        {QStringLiteral("状态"), InfoBarSeverity::Info},
        {QStringLiteral("其他"), InfoBarSeverity::Info}};
    for (const auto& [title, severity] : cases) {
        showCOMResult(&mainWindow, title, QStringLiteral("x"));
        // Bars from earlier rounds may still be children of the window. New children are added at
        // the end, so last() is the bar just shown.
        EXPECT_EQ(mainWindow.findChildren<InfoBar*>().last()->severity(), severity) << title.toStdString();
    }
}

}  // namespace
