#pragma once

// The simulated KD71 of simulated_kd71.h with the window's shared models, for the device page tests, and
// the helpers that find and drive the pages' fields.

#include "../models/simulated_kd71.h"
#include "widgets/app_context.h"
#include "widgets/common_widget.h"
#include "widgets/content_dialog.h"
#include "widgets/parameter_widget.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace kd71_test {

// The shared models a window would hand its pages.
class DeviceFixture : public LinkFixture {
  public:
    ParameterNotifier notifier;
    AppContext ctx{model, log, notifier};
};

// "title|text" of every information bar over the window holding `widget`, oldest first.
inline QStringList barTexts(QWidget* widget) {
    QStringList texts;
    for (InfoBar* bar : widget->window()->findChildren<InfoBar*>()) texts << bar->title() + "|" + bar->text();
    return texts;
}

inline QStringList allBarTexts() {
    QStringList texts;
    for (QWidget* top : QApplication::topLevelWidgets())
        for (InfoBar* bar : top->findChildren<InfoBar*>()) texts << bar->title() + "|" + bar->text();
    return texts;
}

// A field by the caption a user reads beside it.
template <typename Field>
Field* fieldByLabel(QWidget* root, const QString& label) {
    for (Field* field : root->findChildren<Field*>())
        if (field->label()->text() == label)
            return field;
    return nullptr;
}

template <typename Field>
QStringList fieldLabels(QWidget* root) {
    QStringList labels;
    for (Field* field : root->findChildren<Field*>()) labels << field->label()->text();
    return labels;
}

// The dialog titled so that is open over `page`; null when none is.
inline ContentDialog* openDialog(QWidget* page, const QString& title) {
    for (ContentDialog* dialog : page->findChildren<ContentDialog*>())
        if (dialog->isVisible() && dialog->windowTitle() == title)
            return dialog;
    return nullptr;
}

// The text of every label in `root`, joined by lines.
inline QString labelTexts(QWidget* root) {
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>()) texts << label->text();
    return texts.join('\n');
}

// A push button by the name a user or a screen reader finds it by.
inline QPushButton* buttonNamed(QWidget* root, const QString& name) {
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == name || button->accessibleName() == name)
            return button;
    return nullptr;
}

inline void typeInto(ParameterTextWidget* field, const QString& text) {
    field->lineEdit()->selectAll();
    if (text.isEmpty())
        QTest::keyClick(field->lineEdit(), Qt::Key_Backspace);
    else
        QTest::keyClicks(field->lineEdit(), text);
}

inline void choose(ParameterComboboxWidget* field, const QString& text) {
    const int index = field->comboBox()->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    field->comboBox()->setCurrentIndex(index);
    emit field->comboBox()->textActivated(text);
}

}  // namespace kd71_test
