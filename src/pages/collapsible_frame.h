#pragma once

#include <QString>
#include <QWidget>

class QToolButton;
class QVBoxLayout;

// A titled frame whose body the user opens and closes by its header. The open state is kept in
// expanderStatus() under the frame's key, read when the frame is built and written on every toggle, so a
// panel the user closed stays closed when the page is built again.
class CollapsibleFrame : public QWidget {
    Q_OBJECT
  public:
    CollapsibleFrame(const QString& key, const QString& title, QWidget* parent = nullptr);

    const QString& key() const { return m_key; }
    bool isExpanded() const;
    void setExpanded(bool open);
    QToolButton* header() const { return m_header; }
    // The layout the panel fills with its rows.
    QVBoxLayout* bodyLayout() const { return m_bodyLayout; }
    QWidget* body() const { return m_body; }

  private:
    QString m_key;
    QToolButton* m_header;
    QWidget* m_body;
    QVBoxLayout* m_bodyLayout;
};
