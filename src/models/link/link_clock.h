#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>

// The device link's time: a steady clock and the few timers its rules run on. Production uses the
// system's clock and Qt timers; tests hand in a clock whose time moves and whose timers fire only when
// the test says so, so every rule that waits (the pause before a sending, the retry tick, the settle
// period, a reconnect attempt) can be stepped without sleeping and without reaching into the link.
class LinkClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // What a timer is for. A test fires a timer by its role.
    // Probe: a deadline kept by a user of the link (the bus scan's per-address deadline).
    // Hold: how long an answer that repeats the previous one waits for a different answer.
    enum class Role { Send, Settle, Retry, Reconnect, Probe, Hold };

    class Timer {
      public:
        virtual ~Timer() = default;
        // (Re)starts the timer: it fires once after `delay`, or every `delay` when it repeats.
        virtual void start(Duration delay) = 0;
        virtual void stop() = 0;
        virtual bool isActive() const = 0;
    };

    virtual ~LinkClock() = default;
    virtual TimePoint now() const = 0;
    virtual std::unique_ptr<Timer> makeTimer(Role role, bool repeating, std::function<void()> onTimeout) = 0;
};

// The system's steady clock with Qt timers on the calling thread. Timers of the roles named in
// `manualRoles` never fire by themselves (the end-to-end tests drive the retry tick by hand while the
// pauses run in real time).
class SystemLinkClock final : public LinkClock {
  public:
    explicit SystemLinkClock(std::set<Role> manualRoles = {}) : m_manualRoles(std::move(manualRoles)) {}
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<Timer> makeTimer(Role role, bool repeating, std::function<void()> onTimeout) override;

  private:
    std::set<Role> m_manualRoles;
};

// Time that moves only when told. A timer fires only through fire(): time jumps to its deadline (never
// back) and its callback runs, as if that much time had passed with nothing else happening.
class ManualLinkClock final : public LinkClock {
  public:
    TimePoint now() const override { return m_now; }
    std::unique_ptr<Timer> makeTimer(Role role, bool repeating, std::function<void()> onTimeout) override;

    void advance(Duration by) { m_now += by; }
    void setNow(TimePoint at) { m_now = at; }
    // Fires the active timer of that role now; false when none of that role is active.
    bool fire(Role role);
    bool isActive(Role role) const;
    // The delay the active timer of that role was started with.
    Duration delayOf(Role role) const;

  private:
    class ManualTimer;
    friend class ManualTimer;
    TimePoint m_now{std::chrono::seconds(1000)};
    std::multimap<Role, ManualTimer*> m_timers;
};
