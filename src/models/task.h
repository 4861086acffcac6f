#pragma once

#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

// A coroutine that starts at once (eager) and can be awaited by another coroutine or left to run on its
// own. The pages' batch actions are written as Task<> coroutines that co_await the device link one
// request at a time; a button handler just calls them and drops the Task.
//
// Lifetime: while a Task object holds the coroutine, the Task destroys it. A Task dropped before its
// coroutine finished detaches it, and the coroutine frees itself when it ends. An exception that escapes
// a detached coroutine is reported on the debug console and swallowed: nothing crosses into the event
// loop.
//
// Owners: a coroutine that works on an object (a page, a window, a step run) binds itself to it first,
// `co_await bindTo(this);`. From then on, whenever it resumes from a suspension and the owner is gone,
// it does not go on: it ends there with OwnerGone, its locals are destroyed and the owner is never
// touched. A task awaiting it ends the same way (OwnerGone travels up like any exception); a detached
// one ends quietly. This is the one rule for every coroutine that outlives a wait; no hand-made guards.
template <typename T = void>
class Task;

// How a bound coroutine ends when its owner went away while it waited.
struct OwnerGone {};

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;
    bool detached = false;
    bool bound = false;
    QPointer<QObject> owner;

    std::suspend_never initial_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }

    void checkOwner() const {
        if (bound && !owner)
            throw OwnerGone{};
    }

    // Every co_await of the coroutine goes through here: after the awaited thing resumes it, the owner is
    // checked before the coroutine's own code runs again.
    template <typename Awaitable>
    struct Guarded {
        Awaitable&& inner;
        PromiseBase* promise;
        bool await_ready() { return inner.await_ready(); }
        template <typename Handle>
        decltype(auto) await_suspend(Handle handle) {
            return inner.await_suspend(handle);
        }
        decltype(auto) await_resume() {
            promise->checkOwner();
            return inner.await_resume();
        }
    };
    template <typename Awaitable>
    Guarded<Awaitable> await_transform(Awaitable&& awaitable) noexcept {
        return Guarded<Awaitable>{std::forward<Awaitable>(awaitable), this};
    }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
            PromiseBase& promise = self.promise();
            if (promise.continuation)
                return promise.continuation;
            if (promise.detached) {
                if (promise.exception)
                    reportDetachedException(promise.exception);
                self.destroy();
            }
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    static void reportDetachedException(const std::exception_ptr& error) noexcept {
        try {
            std::rethrow_exception(error);
        } catch (const OwnerGone&) {
            // The owner went: ending here is what the coroutine was bound for.
        } catch (const std::exception& e) {
            qWarning("Task: unhandled exception in a detached coroutine: %s", e.what());
        } catch (...) {
            qWarning("Task: unhandled exception in a detached coroutine");
        }
    }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle handle) : m_handle(handle) {}
    Task(Task&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            release();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { release(); }

    bool isDone() const { return !m_handle || m_handle.done(); }

    // The result of a finished task (rethrows its exception). Only valid when isDone().
    decltype(auto) result() const {
        if (m_handle.promise().exception)
            std::rethrow_exception(m_handle.promise().exception);
        if constexpr (!std::is_void_v<T>)
            return *m_handle.promise().value;
    }

    bool await_ready() const noexcept { return isDone(); }
    void await_suspend(std::coroutine_handle<> awaiting) noexcept {
        m_handle.promise().continuation = awaiting;
    }
    decltype(auto) await_resume() const { return result(); }

  private:
    void release() {
        if (!m_handle)
            return;
        if (m_handle.done()) {
            m_handle.destroy();
        } else {
            m_handle.promise().detached = true;
            m_handle.promise().continuation = {};
        }
        m_handle = {};
    }

    Handle m_handle;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// `co_await bindTo(owner);` binds the running coroutine to `owner` (see Owners above). Does not suspend.
struct bindTo {
    explicit bindTo(QObject* owner) : m_owner(owner) {}
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> self) noexcept {
        self.promise().bound = true;
        self.promise().owner = m_owner;
        return false;  // carries on at once
    }
    void await_resume() const noexcept {}

  private:
    QObject* m_owner;
};

// Starts a task and lets it run to its end on its own (for button handlers).
template <typename T>
void detach(Task<T>&& task) {
    Task<T> dropped(std::move(task));
}
