#include "models/task.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>

namespace {

// A hand-driven awaitable: suspends until the test calls release().
struct Gate {
    std::coroutine_handle<> waiting;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { waiting = h; }
    void await_resume() const noexcept {}
    void release() { std::exchange(waiting, {}).resume(); }
};

struct Alive {
    int& count;
    explicit Alive(int& c) : count(c) { ++count; }
    ~Alive() { --count; }
};

Task<int> answerAfter(Gate& gate, int& alive) {
    Alive guard(alive);
    co_await gate;
    co_return 42;
}

Task<> collect(Gate& gate, int& alive, int& result) {
    result = co_await answerAfter(gate, alive);
}

Task<> failAfter(Gate& gate) {
    co_await gate;
    throw std::runtime_error("boom");
}

TEST(Task, StartsEagerlyAndResumesItsAwaiter) {
    Gate gate;
    int alive = 0, result = 0;
    Task<> outer = collect(gate, alive, result);
    EXPECT_EQ(alive, 1);  // ran up to the gate at once
    EXPECT_FALSE(outer.isDone());
    gate.release();
    EXPECT_TRUE(outer.isDone());
    EXPECT_EQ(result, 42);
    EXPECT_EQ(alive, 0);
}

TEST(Task, DroppedTaskFinishesOnItsOwnAndFreesItsFrame) {
    Gate gate;
    int alive = 0;
    detach(answerAfter(gate, alive));
    EXPECT_EQ(alive, 1);
    gate.release();
    EXPECT_EQ(alive, 0);
}

TEST(Task, ExceptionReachesTheAwaiterButNotTheEventLoopWhenDetached) {
    Gate gate;
    bool caught = false;
    // The lambda is kept in a variable: a coroutine lambda's captures live in the closure object, and a
    // temporary closure would be gone by the time the coroutine resumes.
    auto body = [&]() -> Task<> {
        try {
            co_await failAfter(gate);
        } catch (const std::runtime_error&) {
            caught = true;
        }
    };
    auto outer = body();
    gate.release();
    EXPECT_TRUE(caught);

    Gate second;
    detach(failAfter(second));
    EXPECT_NO_THROW(second.release());
}

TEST(Task, AwaitingAFinishedTaskReturnsAtOnce) {
    auto ready = []() -> Task<int> { co_return 7; };
    int seen = 0;
    auto outer = [&]() -> Task<> { seen = co_await ready(); }();
    EXPECT_TRUE(outer.isDone());
    EXPECT_EQ(seen, 7);
}

}  // namespace
