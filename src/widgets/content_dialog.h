#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

// A modal dialog with a heading, a body and a row of buttons, the last of which may be the filled accent
// button. Open it with open(): it never blocks the caller, so code that shows one can be driven by tests,
// and it deletes itself when closed.
class ContentDialog : public QDialog {
    Q_OBJECT
  public:
    ContentDialog(QWidget* parent, const QString& title, const QString& text = {});

    // Adds a button at the right end of the button row. Pressing it closes the dialog and then runs
    // `onClick` (if any). `accent` gives the filled, accent-coloured look of the default action.
    QPushButton* addButton(const QString& text, bool accent, std::function<void()> onClick = {});

    // Where callers put their own body widgets (below the text, above the buttons).
    QVBoxLayout* contentLayout() const { return m_content; }

    // The dialog's filled style for a button, shared with other dialogs that build their own rows.
    static void makeAccent(QPushButton* button);

  private:
    QVBoxLayout* m_content = nullptr;
    QHBoxLayout* m_buttons = nullptr;
};
