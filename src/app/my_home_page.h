#pragma once

#include "models/config_page.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class ContentDialog;
class LinkLostNotice;
class MessageBar;
class NavigationPane;
class ProfileWindow;
class StationWindow;
class QScrollArea;
class StepBenchOwner;
class TitleBar;
struct AppContext;

// The main window: the top bar, the navigation pane, the selected page and the message bar beside it.
// It only assembles these parts; each lives in its own file. Every close request, from the caption
// button or from the system, is answered with the close confirmation.
class MyHomePage : public QWidget {
    Q_OBJECT
  public:
    MyHomePage(AppContext& ctx, std::vector<ConfigPage> pages, QWidget* parent = nullptr);
    ~MyHomePage() override;

    // Shows the page of entry `index`: the page shown so far is dropped and the new one built.
    void setSelectedIndex(int index);
    // "配置文件": one profile window, opened beside the pages and raised when it is open already.
    void showProfiles();
    void showStation();

    QWidget* currentPage() const;
    TitleBar* titleBar() const { return m_titleBar; }
    NavigationPane* navigationPane() const { return m_pane; }
    MessageBar* messageBar() const { return m_messageBar; }
    LinkLostNotice* linkLostNotice() const { return m_linkLost; }
    // The close confirmation while it is shown, else null.
    ContentDialog* closeConfirmation() const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void onWindowClose();
    // "查找设备": a found address goes into the top bar's field, as if typed.
    void showBusScan(const QString& port);
    Qt::Edges edgesAt(const QPoint& pos) const;

    AppContext& m_ctx;
    std::vector<ConfigPage> m_pages;
    int m_selectedIndex = 0;
    TitleBar* m_titleBar = nullptr;
    NavigationPane* m_pane = nullptr;
    QPointer<ProfileWindow> m_profiles;
    QPointer<StationWindow> m_station;
    QWidget* m_pageArea = nullptr;
    QScrollArea* m_pageScroll = nullptr;
    QPointer<QWidget> m_page;
    MessageBar* m_messageBar = nullptr;
    LinkLostNotice* m_linkLost = nullptr;
    QPointer<ContentDialog> m_confirmation;
    // The window's step bench, offered to the pages through the context.
    std::unique_ptr<StepBenchOwner> m_stepBench;
    bool m_closeConfirmed = false;
};
