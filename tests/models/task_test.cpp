#include "models/task.h"

#include <QObject>

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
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

// A coroutine bound to its owner: a step of work per gate, counted on the owner.
Task<> countSteps(QObject* owner, Gate& gate, int* steps, int& alive) {
    co_await bindTo(owner);
    Alive guard(alive);
    for (;;) {
        co_await gate;
        ++*steps;  // touches the owner's state: never after the owner went
    }
}

Task<> awaitBound(QObject* owner, Gate& gate, int* steps, int& alive, bool& ended) {
    try {
        co_await countSteps(owner, gate, steps, alive);
    } catch (const OwnerGone&) {
        ended = true;
        throw;
    }
}

TEST(Task, ABoundTaskEndsAtItsNextResumptionOnceItsOwnerIsGoneAndTellsItsAwaiter) {
    Gate gate;
    int alive = 0;
    bool ended = false;
    auto owner = std::make_unique<QObject>();
    auto steps = std::make_unique<int>(0);
    detach(awaitBound(owner.get(), gate, steps.get(), alive, ended));
    gate.release();
    EXPECT_EQ(*steps, 1);
    EXPECT_EQ(alive, 1);
    owner.reset();
    steps.reset();  // freed with its owner: the next resumption must not write to it
    gate.release();
    EXPECT_EQ(alive, 0) << "the frame's locals were destroyed";
    EXPECT_TRUE(ended);
    EXPECT_EQ(gate.waiting, nullptr);
}

}  // namespace
