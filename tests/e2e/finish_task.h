#pragma once

// Runs the event loop until a link operation ends, as a page's batch action waits for it, for programs
// that talk to a real or simulated line (end-to-end tests, benchmarks).

#include "models/task.h"

#include <QEventLoop>

#include <functional>
#include <memory>
#include <optional>

// The task's result once it has finished; false when the loop was left before (by something `arm` set
// up in the loop: a bound, a stepped tick).
inline bool finishTask(Task<bool> task, const std::function<void(QEventLoop&)>& arm = {}) {
    struct State {
        std::optional<bool> result;
        QEventLoop* loop = nullptr;
    };
    auto state = std::make_shared<State>();
    auto relay = [](Task<bool> waited, std::shared_ptr<State> s) -> Task<> {
        const bool ok = co_await waited;
        s->result = ok;
        if (s->loop)
            s->loop->quit();
    };
    Task<> relayed = relay(std::move(task), state);
    if (!state->result) {
        QEventLoop loop;
        state->loop = &loop;
        if (arm)
            arm(loop);
        loop.exec();
        state->loop = nullptr;
    }
    return state->result.value_or(false);
}
