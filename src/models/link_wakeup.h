#pragma once

// Real-time work woken by what happens on the link instead of by a free-running timer.

#include "models/link/link_event.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>

class SerialModel;

// Calls `onWake` at points of a fixed grid (one `period` apart, counted from start()), but only at the
// points where there is something to do: the first point after a request ended (its reply was applied,
// refused, dropped or discarded) or the port opened, or after the owner asked with wakeAtNextPoint().
// A page that polled every period woke the program a hundred times a second for each of its timers, also
// while one slow request held the line and nothing could have changed; here it wakes once per answer, at
// the same point its periodic timer would have used, so samples are taken and shown when they were.
// The link's events only mark a point: onWake runs from the event loop, after the link has finished the
// step that told it.
class LinkWakeup : public QObject, private LinkObserver {
  public:
    LinkWakeup(SerialModel& link, std::chrono::milliseconds period, std::function<void()> onWake,
               QObject* parent = nullptr);
    ~LinkWakeup() override;

    // Counts the grid from now and listens to the link; the first wake is one period from now.
    void start();
    // No more wakes; the link is no longer listened to.
    void stop();
    bool isRunning() const { return m_running; }
    // Asks for a wake at the next grid point (nothing when one is due already, or when stopped).
    void wakeAtNextPoint();
    // Wake only after the last queued request ended, not after each one: for owners whose work waits
    // for the link's queue to empty (a sampler queues its next round then, and the chart shows a whole
    // round), a wake in the middle of a round would find nothing to do.
    void setOnlyWhenQueueEnds(bool only) { m_onlyWhenQueueEnds = only; }
    // The single-shot timer that carries the next wake (tests look at it).
    QTimer* timer() { return &m_timer; }

  private:
    void onLinkEvent(const LinkEvent& event) override;

    QPointer<SerialModel> m_link;
    std::chrono::milliseconds m_period;
    std::function<void()> m_onWake;
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_origin{};
    bool m_running = false;
    bool m_onlyWhenQueueEnds = false;
};
