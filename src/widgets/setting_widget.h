#pragma once

#include <QString>
#include <QWidget>

class QLabel;

// One titled panel of the basic configuration page: the title in a large semi-bold type, the body below
// it, in a box of exactly `height` pixels. The page's section list derives its scroll offsets from these
// heights, so the box never grows or shrinks with its content.
class SettingWidget : public QWidget {
    Q_OBJECT
  public:
    SettingWidget(const QString& title, double height, QWidget* content, QWidget* parent = nullptr);

    const QString& title() const { return m_title; }
    double panelHeight() const { return m_height; }
    QWidget* content() const { return m_content; }

  private:
    QString m_title;
    double m_height;
    QWidget* m_content;
};
