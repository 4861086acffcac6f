#pragma once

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
template <typename T = void>
class Task;

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;
    bool detached = false;

    std::suspend_never initial_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }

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

// Starts a task and lets it run to its end on its own (for button handlers).
template <typename T>
void detach(Task<T>&& task) {
    Task<T> dropped(std::move(task));
}
