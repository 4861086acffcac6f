#include "app/my_home_page.h"
#include "widgets/tab_order.h"
#include "widgets/theme_colors.h"

#include "app/device_address.h"
#include "app/link_lost_notice.h"
#include "app/message_bar.h"
#include "app/navigation_pane.h"
#include "app/title_bar.h"
#include "diagnostics/bus_scan_window.h"
#include "diagnostics/traffic_window.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "pages/page_controller.h"
#include "profiles/profile_window.h"
#include "stepbench/step_bench_owner.h"
#include "stepbench/step_bench_window.h"
#include "widgets/app_context.h"
#include "widgets/com_widget.h"
#include "widgets/content_dialog.h"
#include "widgets/parameter_widget.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>

namespace {
// Width of the band along the window's edges that resizes the frameless window.
constexpr int kResizeBand = 4;
// Below this window width the log side bar folds away by itself: beside it a page would have to squeeze
// its scope under its buttons. The user can still open it (the page then scrolls sideways).
constexpr int kNarrowWindowWidth = 1100;
}  // namespace

MyHomePage::MyHomePage(AppContext& ctx, std::vector<ConfigPage> pages, QWidget* parent)
    : QWidget(parent,
              Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint | Qt::WindowSystemMenuHint),
      m_ctx(ctx),
      m_pages(std::move(pages)) {
    setWindowTitle(QStringLiteral("Flowdeck"));
    setMouseTracking(true);
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);

    // Time-out warnings of the link go to this window's log.
    m_ctx.serial.setUiContext(&m_ctx.log);
    m_stepBench = std::make_unique<StepBenchOwner>(m_ctx, this);
    m_linkLost = new LinkLostNotice(m_ctx.serial, this);
    m_ctx.stepBench = m_stepBench.get();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kResizeBand, kResizeBand, kResizeBand, kResizeBand);
    column->setSpacing(0);

    m_titleBar = new TitleBar(m_ctx.serial, this);
    column->addWidget(m_titleBar);

    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    m_pane = new NavigationPane(m_pages, m_ctx.serial, this);
    body->addWidget(m_pane);

    m_pageArea = new QWidget(this);
    m_pageArea->setObjectName(QStringLiteral("pageArea"));
    m_pageArea->setAttribute(Qt::WA_StyledBackground);
    const ThemeColors colors = themeColors();
    m_pageArea->setStyleSheet(
        QStringLiteral("#pageArea { background: %1; border: 1px solid %2; border-top-left-radius: 8px; }")
            .arg(colors.pageBackground, colors.pageBorder));
    auto* pageLayout = new QVBoxLayout(m_pageArea);
    pageLayout->setContentsMargins(1, 1, 1, 1);
    // A page never shrinks below what its controls need: where the window is smaller, the page scrolls
    // instead of laying its parts over each other.
    m_pageScroll = new QScrollArea(m_pageArea);
    m_pageScroll->setObjectName(QStringLiteral("pageScroll"));
    m_pageScroll->setWidgetResizable(true);
    m_pageScroll->setFrameShape(QFrame::NoFrame);
    m_pageScroll->viewport()->setAutoFillBackground(false);
    pageLayout->addWidget(m_pageScroll);
    body->addWidget(m_pageArea, 1);

    m_messageBar = new MessageBar(m_ctx, this);
    body->addWidget(m_messageBar);
    column->addLayout(body, 1);

    connect(m_pane, &NavigationPane::currentChanged, this, &MyHomePage::setSelectedIndex);
    connect(m_pane, &NavigationPane::portActionTriggered, this, [this] {
        COMConfigDialog* dialog = showConfigCOM(this, m_ctx.serial);
        connect(dialog, &COMConfigDialog::findDeviceRequested, this, &MyHomePage::showBusScan);
    });
    connect(m_pane, &NavigationPane::trafficActionTriggered, this,
            [this] { showTrafficWindow(m_ctx.serial, this); });
    connect(m_pane, &NavigationPane::profileActionTriggered, this, &MyHomePage::showProfiles);

    m_selectedIndex = -1;
    setSelectedIndex(0);
}

MyHomePage::~MyHomePage() {
    // The pages still hold the bench in their copies of the context, and a page that is hidden stops a
    // run through it: hide them now, while the bench exists, not from QWidget's destructor after it.
    hide();
    // The pages are gone with the window; nothing may reach its bench through the context any more.
    if (m_ctx.stepBench == m_stepBench.get())
        m_ctx.stepBench = nullptr;
}

void MyHomePage::showProfiles() {
    if (!m_profiles)
        m_profiles = new ProfileWindow(m_ctx.serial, this);
    m_profiles->show();
    m_profiles->raise();
    m_profiles->activateWindow();
}

void MyHomePage::showBusScan(const QString& port) {
    ::showBusScan(
        m_ctx.serial, port,
        [this](int address) {
            // As if typed: the address in use follows, and the field shows it with its mark.
            onDeviceAddressChanged(QString::number(address), m_ctx.serial);
            m_titleBar->addressField()->refresh();
        },
        this);
}

void MyHomePage::setSelectedIndex(int index) {
    if (index == m_selectedIndex || index < 0 || index >= int(m_pages.size()))
        return;
    m_selectedIndex = index;
    m_pane->setCurrentIndex(index);
    if (m_page) {
        // Hidden first, so the page sees itself left (its real time, the bench's run and auto-tune end)
        // as it would on any other hide: a widget being deleted gets no hide event of its own.
        m_page->hide();
        // Dropped now, not later: its pending actions see it gone and report nothing.
        delete m_page;
    }
    const ConfigPage& entry = m_pages[std::size_t(index)];
    m_page = entry.body ? entry.body(m_ctx, m_pageScroll) : new QWidget(m_pageScroll);
    m_page->setAutoFillBackground(false);
    m_pageScroll->setWidget(m_page);
    m_page->show();
    orderTabsAsRead(this);
}

QWidget* MyHomePage::currentPage() const {
    return m_page;
}

ContentDialog* MyHomePage::closeConfirmation() const {
    return m_confirmation;
}

void MyHomePage::closeEvent(QCloseEvent* event) {
    if (m_closeConfirmed) {
        // A step test changed the set-point: the program ends once the old value is written back (or
        // the link gave that write up), not with the write still queued.
        auto* bench = findChild<StepBenchWindow*>(QString(), Qt::FindDirectChildrenOnly);
        if (bench && bench->stopRunThen([this] { close(); })) {
            m_ctx.log.addMessage(
                QStringLiteral("%1 阶跃测试：正在恢复测试前的设定值，完成后关闭\n").arg(logTimeStamp()));
            event->ignore();
            return;
        }
        event->accept();
        return;
    }
    event->ignore();
    onWindowClose();
}

void MyHomePage::onWindowClose() {
    if (m_confirmation) {
        // A second request while the question is open asks nothing new.
        m_confirmation->raise();
        m_confirmation->activateWindow();
        return;
    }
    PageController* controller = m_page ? m_page->findChild<PageController*>() : nullptr;
    const std::optional<QString> running = controller ? controller->runningText() : std::nullopt;
    QString question = QStringLiteral("是否要关闭 Flowdeck 软件?");
    if (running) {
        question =
            QStringLiteral("批量操作正在进行（%1）。关闭将在当前请求结束后停止它，其余寄存器不会写入。\n%2")
                .arg(*running, question);
    }
    auto* bench = findChild<StepBenchWindow*>(QString(), Qt::FindDirectChildrenOnly);
    if (const std::optional<QString> test = bench ? bench->runningText() : std::nullopt) {
        // The device holds the test's values until they are written back: the user is told before
        // deciding, and the program waits for that write.
        question = QStringLiteral("%1正在进行。关闭将先停止它，并写回测试前的值。\n%2").arg(*test, question);
    }
    auto* dialog = new ContentDialog(this, QStringLiteral("关闭确认"), question);
    // The port is left as it is: the program ends right away and the system releases it. A page's batch
    // is ended first: the request on the wire is answered or given up, and the log says what was and was
    // not written, so a half-written configuration is never left unsaid.
    QPointer<PageController> busy = controller;
    dialog->addButton(QStringLiteral("是"), false, [this, busy] {
        if (busy && busy->isBusy()) {
            m_ctx.log.addMessage(QStringLiteral("%1 关闭：正在结束%2，完成后关闭\n")
                                     .arg(logTimeStamp(), busy->runningText().value_or(QString())));
            busy->endRunning([this](const QString& account) {
                m_ctx.log.addMessage(
                    QStringLiteral("%1 关闭：批量操作已结束。%2\n")
                        .arg(logTimeStamp(), account.isEmpty() ? QStringLiteral("已全部完成") : account));
                m_closeConfirmed = true;
                close();
            });
            return;
        }
        m_closeConfirmed = true;
        close();
    });
    dialog->addButton(QStringLiteral("否"), true);
    m_confirmation = dialog;
    dialog->open();
}

void MyHomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_messageBar->setNarrow(width() < kNarrowWindowWidth);
}

void MyHomePage::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        // A maximised window has no edges to drag.
        const int band = isMaximized() || isFullScreen() ? 0 : kResizeBand;
        layout()->setContentsMargins(band, band, band, band);
    }
    QWidget::changeEvent(event);
}

Qt::Edges MyHomePage::edgesAt(const QPoint& pos) const {
    Qt::Edges edges;
    if (isMaximized() || isFullScreen())
        return edges;
    if (pos.x() < kResizeBand)
        edges |= Qt::LeftEdge;
    if (pos.x() >= width() - kResizeBand)
        edges |= Qt::RightEdge;
    if (pos.y() < kResizeBand)
        edges |= Qt::TopEdge;
    if (pos.y() >= height() - kResizeBand)
        edges |= Qt::BottomEdge;
    return edges;
}

void MyHomePage::mouseMoveEvent(QMouseEvent* event) {
    const Qt::Edges edges = edgesAt(event->position().toPoint());
    if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge))
        setCursor(Qt::SizeFDiagCursor);
    else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge))
        setCursor(Qt::SizeBDiagCursor);
    else if (edges & (Qt::LeftEdge | Qt::RightEdge))
        setCursor(Qt::SizeHorCursor);
    else if (edges & (Qt::TopEdge | Qt::BottomEdge))
        setCursor(Qt::SizeVerCursor);
    else
        unsetCursor();
    QWidget::mouseMoveEvent(event);
}

void MyHomePage::mousePressEvent(QMouseEvent* event) {
    const Qt::Edges edges = edgesAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && edges && windowHandle()) {
        windowHandle()->startSystemResize(edges);
        return;
    }
    QWidget::mousePressEvent(event);
}

void MyHomePage::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (isMaximized() || isFullScreen())
        return;
    // Without the system's frame, a thin line keeps the window apart from what lies behind it.
    QPainter painter(this);
    painter.setPen(QColor(0xC8, 0xC8, 0xC8));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
