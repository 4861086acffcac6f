#pragma once

#include "widgets/page_actions.h"

#include "models/task.h"
#include "widgets/app_context.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class BatchProgress;
class PageController;
class QListWidget;
class QPropertyAnimation;
class QScrollArea;
class SettingWidget;

// The 50 texts of "气体种类" in value order 0..49: the number, blanks to a width of three, the gas.
const QStringList& gasTypeTexts();

// The baud rates offered by "波特率".
const std::vector<double>& offeredBaudRates();

// The position in the section list that a scroll offset belongs to: the first panel whose end, less 100
// pixels, lies at or below the offset; the last panel when none does.
int sectionForScroll(double position, const std::vector<double>& heights);

// The "基础配置" page: the seven basic configuration registers in three titled panels on a scrolling
// pane, a section list that jumps between the panels and follows the scrolling, and read, write and burn.
class KD71BasicPage : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kScrollMs = 200;

    explicit KD71BasicPage(AppContext& ctx, QWidget* parent = nullptr);
    ~KD71BasicPage() override;

    // The read, write and burn actions behind the buttons (the shared page controller).
    PageController* controller() const { return m_controller; }

    // Selects entry k of the section list and scrolls its panel to the top in an eased 200 ms animation.
    void jumpTo(int k);

    const QString& selectedTitle() const { return m_selectedTitle; }
    const QStringList& titles() const { return m_titles; }
    QScrollArea* scrollArea() const { return m_scroll; }
    QListWidget* sectionList() const { return m_sectionList; }
    QPropertyAnimation* scrollAnimation() const { return m_animation; }

    // Redraws the fields from the registers and the section list from selectedTitle.
    void refresh();

  private:
    void onScrolled(int position);
    void selectTitle(const QString& title);
    std::vector<double> panelHeights() const;

    AppContext m_ctx;
    QString m_selectedTitle;
    QStringList m_titles;
    std::vector<SettingWidget*> m_panels;
    std::function<void()> m_refreshFields;  // refresh() of every field
    QListWidget* m_sectionList = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPropertyAnimation* m_animation = nullptr;
    bool m_syncingList = false;
    PageController* m_controller = nullptr;
};
