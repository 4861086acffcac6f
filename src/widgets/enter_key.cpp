/*
 * Filters key presses for the whole application: a plain Enter becomes a click on a button or a
 * Tab in a value field, and everything else passes through untouched.
 */
#include "widgets/enter_key.h"

#include "widgets/parameter_widget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

namespace {

bool isEnter(const QKeyEvent* key) {
    // Keypad Enter carries KeypadModifier, so that one is masked out; Ctrl+Enter or Shift+Enter
    // does not count.
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
           !(key->modifiers() & ~(Qt::KeypadModifier));
}

// A push button that already takes Enter (a dialog's default button) is left to itself.
bool takesEnterItself(const QAbstractButton* button) {
    const auto* push = qobject_cast<const QPushButton*>(button);
    return push && (push->autoDefault() || push->isDefault());
}

bool isValueField(const QLineEdit* edit) {
    // Only a direct child matches: the line edit of an editable combo box has the combo as parent
    // and keeps its own Enter handling.
    return edit && qobject_cast<const ParameterTextWidget*>(edit->parentWidget());
}

}  // namespace

EnterKey::EnterKey(QObject* parent) : QObject(parent) {
    qApp->installEventFilter(this);
}

EnterKey::~EnterKey() {
    qApp->removeEventFilter(this);
}

bool EnterKey::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (!isEnter(key))
        return false;
    if (auto* button = qobject_cast<QAbstractButton*>(watched)) {
        if (takesEnterItself(button) || !button->isEnabled())
            return false;
        button->click();
        return true;
    }
    if (auto* edit = qobject_cast<QLineEdit*>(watched); isValueField(edit)) {
        // This Tab passes through the same filter again, where isEnter() refuses it, so there is
        // no recursion.
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(edit, &tab);
        return true;
    }
    return false;
}
