/*
 * Creates the step bench window on the first request and brings that same window forward on later
 * ones; while there is no window, the running query answers false and a stop does nothing.
 */
#include "stepbench/step_bench_owner.h"

#include "models/tuning_state.h"
#include "pages/kd71_tunning_page.h"
#include "stepbench/step_bench_window.h"
#include "stepbench/step_journal.h"

StepBenchOwner::StepBenchOwner(AppContext& ctx, QWidget* window) : m_ctx(ctx), m_window(window) {}

QWidget* StepBenchOwner::openStepBench() {
    if (!m_bench) {
        m_bench = new StepBenchWindow(
            m_ctx,
            [] {
                // Read at each call, so the bench gets the selection of that moment.
                return std::pair{tunning::branchIndex, tunning::pidGroupIndex};
            },
            step::StepJournal::defaultPath(), m_window);
        // After 采用 the tuning page shows the gains now in the device.
        QObject::connect(m_bench, &StepBenchWindow::gainsAdopted, m_bench, [window = m_window] {
            // m_window is a QPointer, copied here, and turns null once the window is destroyed.
            if (window)
                for (KD71TunningPage* page : window->findChildren<KD71TunningPage*>()) page->refresh();
        });
    }
    m_bench->show();
    m_bench->raise();
    m_bench->activateWindow();
    return m_bench;
}

bool StepBenchOwner::isStepRunning() const {
    return m_bench && m_bench->isRunning();
}

void StepBenchOwner::stopStepRun() {
    if (m_bench)
        m_bench->stopRun();
}
