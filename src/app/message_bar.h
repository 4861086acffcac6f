#pragma once

#include <QPointer>
#include <QWidget>

class MessageBarContent;
class QToolButton;
struct AppContext;

// The side bar at the right of every page: a thin toggle strip and, while open, the error code and the
// log. Closing it drops the content; opening builds it anew.
class MessageBar : public QWidget {
    Q_OBJECT
  public:
    MessageBar(AppContext& ctx, QWidget* parent = nullptr);

    bool showContent() const { return m_showContent; }
    void setShowContent(bool show);
    // A narrow window folds the content away and a wide one brings back what the user last chose; the
    // toggle works in both.
    void setNarrow(bool narrow);

    QToolButton* toggleButton() const { return m_toggle; }
    // Null while the content is hidden.
    MessageBarContent* content() const;

  private:
    void updateToggle();

    AppContext& m_ctx;
    bool m_showContent = false;
    bool m_narrow = false;
    bool m_wideChoice = true;  // open or folded, as last chosen in a wide window
    QToolButton* m_toggle = nullptr;
    QPointer<MessageBarContent> m_content;
};
