#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <memory>
#include <type_traits>
#include <utility>

// Runs `work` on a thread of Qt's global pool and hands its result over in the future; a
// QFutureWatcher on the GUI thread hears of it through the event loop. For system calls that can take
// long enough to stall the window (the port listing walks every device on Windows). `work` must touch
// only what is safe on any thread. The application waits for the pool's work before it ends.
template <typename Work>
QFuture<std::invoke_result_t<Work>> runInBackground(Work work) {
    using Result = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        promise->addResult(work());
        promise->finish();
    });
    return future;
}
