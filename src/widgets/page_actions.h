#pragma once

#include "models/task.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>

struct BatchResult;
enum class RequestKind;
class BatchProgress;

class QHBoxLayout;
class QPushButton;
class QString;
class QVBoxLayout;
class QWidget;

// The action buttons at the foot of every device page: "读取" and "写入" in one row, "烧录" and "实时" (or an
// empty place) in the next, each 120 x 35.
QPushButton* actionButton(const QString& text, QWidget* parent);

// How a row shares its free width: evenly before, between and after the controls; or evenly before and
// between them with a fixed 20 pixels after the last (the custom page).
enum class RowEnd { Even, FixedMargin };
QHBoxLayout* buttonRow(std::initializer_list<QWidget*> widgets, RowEnd end = RowEnd::Even);

struct PageActions {
    QPushButton* read = nullptr;
    QPushButton* write = nullptr;
    QPushButton* burn = nullptr;
    QPushButton* realTime = nullptr;    // checkable; null on a page without real-time sampling
    BatchProgress* progress = nullptr;  // above the buttons, shown while a long batch runs
};

// Adds the two rows to `column` (10 pixels before, 3 between, 10 after) with their buttons made as
// children of `parent`, and the batch progress (hidden until a long batch runs) just above them. Without
// `withRealTime` the second row keeps an empty place beside "烧录".
PageActions addPageActions(QVBoxLayout* column, QWidget* parent, bool withRealTime,
                           RowEnd end = RowEnd::Even);

// The word after a batch the user cancelled, in the page's outcome bar (titled `title`).
void showCancelled(QWidget* page, const QString& title, RequestKind kind, const BatchResult& result);

// Starts a page's batch ("读取", "写入", "烧录") unless the one started through this gate still runs: a
// second press on a slow or silent device would only queue a second run behind the first.
class BatchGate {
  public:
    bool isRunning() const { return *m_running; }
    void run(const std::function<Task<>()>& batch);
    // The same for a batch that is two buttons' work at once ("先写入再烧录"): it starts only when neither
    // gate's batch runs, and holds both shut until it ends. False when it did not start.
    bool runWith(BatchGate& other, const std::function<Task<>()>& batch);

  private:
    std::shared_ptr<bool> m_running = std::make_shared<bool>(false);
};

// A page's "烧录" button. The burn stores the device's present configuration, not what the fields show,
// so with `pending` changes not yet written it asks first: write them and then burn, burn without them,
// or cancel. With none it burns at once. The question is a dialog over the page, opened without waiting
// for it; both batches go through the page's gates.
struct BurnActions {
    BatchGate& burnGate;
    BatchGate& writeGate;
    std::function<Task<>()> burn;
    std::function<Task<>()> writeThenBurn;
};
void pressBurn(QWidget* page, std::size_t pending, const BurnActions& actions);
