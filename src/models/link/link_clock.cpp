/*
 * Builds the timers behind both clocks: Qt timers that fire from the event loop, and hand-driven
 * ones that fire only when told. Each hand-driven timer enters itself in its clock's role map when
 * made and takes itself out when destroyed, so the clock can find it by role without owning it.
 * That clock must therefore outlive the timers it made. Firing one moves the shared time first and
 * then runs the callback, which already sees the new time.
 */
#include "models/link/link_clock.h"

namespace {

class QtTimer final : public LinkClock::Timer {
  public:
    QtTimer(bool repeating, bool manual, std::function<void()> onTimeout) : m_manual(manual) {
        m_timer.setSingleShot(!repeating);
        // The pause before a sending is a few milliseconds: a coarse timer would stretch it by up to 5 %
        // of the interval on some platforms, or to the next 15 ms tick on others.
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, std::move(onTimeout));
    }
    // A manual timer only notes that it is armed: the QTimer is never started, so the callback
    // never runs.
    void start(LinkClock::Duration delay) override {
        m_active = true;
        if (!m_manual)
            // Rounded up: a silence the line needs must not come out shorter than asked.
            m_timer.start(std::chrono::ceil<std::chrono::milliseconds>(delay));
    }
    void stop() override {
        m_active = false;
        m_timer.stop();
    }
    // A single-shot QTimer goes inactive by itself when it fires while m_active stays true, so the
    // flag is trusted only for manual timers.
    bool isActive() const override { return m_manual ? m_active : m_timer.isActive(); }

  private:
    QTimer m_timer;
    bool m_manual;
    bool m_active = false;
};

}  // namespace

std::unique_ptr<LinkClock::Timer> SystemLinkClock::makeTimer(Role role, bool repeating,
                                                             std::function<void()> onTimeout) {
    return std::make_unique<QtTimer>(repeating, m_manualRoles.contains(role), std::move(onTimeout));
}

class ManualLinkClock::ManualTimer final : public LinkClock::Timer {
  public:
    ManualTimer(ManualLinkClock& clock, Role role, bool repeating, std::function<void()> onTimeout)
        : m_clock(clock), m_role(role), m_repeating(repeating), m_onTimeout(std::move(onTimeout)) {
        m_clock.m_timers.emplace(role, this);
    }
    // Several timers may share a role, so the entry is matched by pointer; erasing by key would
    // drop the others too.
    ~ManualTimer() override {
        auto [first, last] = m_clock.m_timers.equal_range(m_role);
        for (auto it = first; it != last; ++it) {
            if (it->second == this) {
                m_clock.m_timers.erase(it);
                break;
            }
        }
    }
    void start(Duration delay) override {
        m_delay = delay;
        m_deadline = m_clock.m_now + delay;
        m_active = true;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }

    // Time never runs backwards here: with a deadline at 1005 and the clock already at 1010, it
    // stays 1010, and a repeating timer with a delay of 5 is next due at 1015. The state is
    // settled before the callback runs, so a callback may start or stop this same timer and have
    // that stick.
    void fire() {
        m_clock.m_now = std::max(m_clock.m_now, m_deadline);
        if (m_repeating)
            m_deadline = m_clock.m_now + m_delay;
        else
            m_active = false;
        m_onTimeout();
    }
    Duration delay() const { return m_delay; }

  private:
    ManualLinkClock& m_clock;
    Role m_role;
    bool m_repeating;
    std::function<void()> m_onTimeout;
    Duration m_delay{};
    TimePoint m_deadline{};
    bool m_active = false;
};

std::unique_ptr<LinkClock::Timer> ManualLinkClock::makeTimer(Role role, bool repeating,
                                                             std::function<void()> onTimeout) {
    return std::make_unique<ManualTimer>(*this, role, repeating, std::move(onTimeout));
}

// Among active timers of one role the one made first fires, even if another has an earlier
// deadline. Returning straight after the callback matters: it may make or destroy timers, which
// could leave the iterator invalid.
bool ManualLinkClock::fire(Role role) {
    auto [first, last] = m_timers.equal_range(role);
    for (auto it = first; it != last; ++it) {
        if (it->second->isActive()) {
            it->second->fire();
            return true;
        }
    }
    return false;
}

bool ManualLinkClock::isActive(Role role) const {
    auto [first, last] = m_timers.equal_range(role);
    for (auto it = first; it != last; ++it)
        if (it->second->isActive())
            return true;
    return false;
}

// Zero also comes back when no timer of the role is active; isActive() tells that apart from a
// real zero delay.
LinkClock::Duration ManualLinkClock::delayOf(Role role) const {
    auto [first, last] = m_timers.equal_range(role);
    for (auto it = first; it != last; ++it)
        if (it->second->isActive())
            return it->second->delay();
    return {};
}
