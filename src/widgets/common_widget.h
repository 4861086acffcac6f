#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QTimer;

// How an information bar reads: green for a finished action, red for a failed one, blue for a neutral
// notice ("串口已关闭!").
enum class InfoBarSeverity { Info, Success, Error };

// A short-lived notice at the bottom centre of a window: a title, a text, no buttons. It removes itself
// after kDisplayMs. Several bars shown at once stack upwards, newest at the bottom, so none hides another.
class InfoBar : public QFrame {
    Q_OBJECT
  public:
    static constexpr int kDisplayMs = 3000;

    // `window` is the top-level widget the bar floats over; the bar becomes its child.
    InfoBar(QWidget* window, const QString& title, const QString& text, InfoBarSeverity severity,
            bool whiteBackground = false);

    QString title() const;
    QString text() const;
    InfoBarSeverity severity() const { return m_severity; }
    // A bar about a lasting state (a lost port) stays until its owner dismisses it.
    void keep();
    void dismiss();

    // Places every bar of `window` at its bottom centre (called on show, on removal and on resize).
    static void layoutBars(QWidget* window);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLabel* m_title = nullptr;
    QLabel* m_text = nullptr;
    InfoBarSeverity m_severity;
    quint64 m_sequence;  // creation order: raising a bar reorders its window's children
    QTimer* m_expiry = nullptr;
};

// Shows `title` with `text` over the window that holds `context`. Does nothing when `context` is null.
// Returns the bar (it deletes itself after InfoBar::kDisplayMs).
InfoBar* showInfoBar(QWidget* context, const QString& title, const QString& text, InfoBarSeverity severity,
                     bool whiteBackground = false);

// Reports the outcome of a device action: `successText` in the success style when `success` is true,
// otherwise `failureText` in the error style. Shown at the bottom centre of the window holding
// `context` for 3 seconds. Callers holding a page that may be gone by the time their action ends check
// their QPointer first; a null `context` shows nothing.
void showResult(QWidget* context, const QString& title, bool success, const QString& successText,
                const QString& failureText);
