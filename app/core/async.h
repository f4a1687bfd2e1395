#pragma once

// The few awaitables every flow in App uses. QCoro's own signal and socket awaiters hang or
// touch freed memory when the awaited object dies mid-wait, so all waiting goes through
// `Race` (first of several events) and `Completion` (one-shot result), which always resume
// on a later turn of the event loop and never from inside a signal emission.

#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quelto::core {

using Millis = std::chrono::milliseconds;

// Resumes `handle` on the next turn of the event loop. A suspended QCoro frame is never
// destroyed before it finishes, so the raw handle stays valid until then.
void resumeLater(std::coroutine_handle<> handle);

// A one-shot result that any number of flows can await and that completes exactly once.
// Copies share the same state. Not thread-safe: complete it on the event-loop thread.
template<typename T = std::monostate>
class Completion {
    struct State {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::map<quint64, std::function<void()>> listeners;
        quint64 nextId = 1;

        void finish()
        {
            done = true;
            // A listener may unsubscribe others (or itself) while we walk: take them one by one.
            while (!listeners.empty()) {
                auto node = listeners.extract(listeners.begin());
                node.mapped()();
            }
        }
    };

public:
    Completion() : m_state(std::make_shared<State>()) {}

    bool isCompleted() const { return m_state->done; }

    // Returns false (and changes nothing) when already completed.
    bool complete(T value = T{})
    {
        if (m_state->done)
            return false;
        m_state->value = std::move(value);
        m_state->finish();
        return true;
    }

    bool fail(std::exception_ptr error)
    {
        if (m_state->done)
            return false;
        m_state->error = std::move(error);
        m_state->finish();
        return true;
    }

    template<typename E>
    bool fail(E error)
    {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    // The result; rethrows the failure. Only valid once completed. A move-only result is
    // moved out, so only one party may take it.
    T result() const
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (std::is_copy_constructible_v<T>)
            return *m_state->value;
        else
            return std::move(*m_state->value);
    }

    bool hasFailed() const { return m_state->done && m_state->error; }

    // Calls `fn` synchronously when the completion completes. Returns an id for `unsubscribe`,
    // or 0 when already completed (then `fn` is not called).
    quint64 subscribe(std::function<void()> fn) const
    {
        if (m_state->done)
            return 0;
        const quint64 id = m_state->nextId++;
        m_state->listeners.emplace(id, std::move(fn));
        return id;
    }

    void unsubscribe(quint64 id) const { m_state->listeners.erase(id); }

    auto operator co_await() const noexcept
    {
        struct Awaiter {
            Completion completion;
            bool await_ready() const noexcept { return completion.isCompleted(); }
            void await_suspend(std::coroutine_handle<> handle)
            {
                completion.subscribe([handle] { resumeLater(handle); });
            }
            T await_resume() const { return completion.result(); }
        };
        return Awaiter{*this};
    }

private:
    std::shared_ptr<State> m_state;
};

// The caller's "give up" signal: a completion that carries nothing.
using CancelSignal = Completion<std::monostate>;

// Awaits the first of several events: signals of objects, the destruction of a watched
// object, completions, and a time limit. `co_await race` yields the id of the winner.
// Every connection is dropped as soon as one event fires, so nothing reaches the flow later.
class Race {
public:
    static constexpr int Destroyed = -2;
    static constexpr int TimedOut = -3;

    Race();
    ~Race();
    Race(const Race &) = delete;
    Race &operator=(const Race &) = delete;

    template<typename Sender, typename Signal>
    Race &on(const Sender *sender, Signal signal, int id)
    {
        if (!sender) {
            fire(Destroyed);
            return *this;
        }
        m_connections.push_back(QObject::connect(sender, signal, m_context.get(), [this, id] { fire(id); }));
        watch(sender);
        return *this;
    }

    // The winner is `Destroyed` when `object` is destroyed first (or is already gone).
    Race &watch(const QObject *object);

    template<typename T>
    Race &on(const Completion<T> &completion, int id)
    {
        if (completion.isCompleted()) {
            fire(id);
            return *this;
        }
        const quint64 token = completion.subscribe([this, id] { fire(id); });
        m_unsubscribers.push_back([completion, token] { completion.unsubscribe(token); });
        return *this;
    }

    Race &within(Millis limit, int id = TimedOut);

    bool isDecided() const { return m_winner.has_value(); }

    bool await_ready() const noexcept { return m_winner.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { m_handle = handle; }
    int await_resume() const noexcept { return *m_winner; }

private:
    void fire(int id);
    void detach();

    std::unique_ptr<QObject> m_context;
    std::vector<QMetaObject::Connection> m_connections;
    std::vector<std::function<void()>> m_unsubscribers;
    std::optional<int> m_winner;
    std::coroutine_handle<> m_handle;
};

// Waits `limit` on the event loop (pacing, not a cure for races).
QCoro::Task<void> delay(Millis limit);

// Runs `work` on the shared thread pool and resumes on the event loop once it is done; what it
// throws is thrown here. The work must own what it touches: the awaiting flow may be gone by then.
QCoro::Task<void> onPool(std::function<void()> work);

namespace detail {
template<typename T>
QCoro::Task<void> pipeInto(QCoro::Task<T> task, Completion<T> sink)
{
    try {
        sink.complete(co_await std::move(task));
    } catch (...) {
        sink.fail(std::current_exception());
    }
}

inline QCoro::Task<void> pipeInto(QCoro::Task<void> task, Completion<std::monostate> sink)
{
    try {
        co_await std::move(task);
        sink.complete();
    } catch (...) {
        sink.fail(std::current_exception());
    }
}
} // namespace detail

template<typename T>
struct TaskResult {
    using type = T;
};
template<>
struct TaskResult<void> {
    using type = std::monostate;
};

// Starts `task` (already running: QCoro tasks are eager) and hands its outcome to a
// completion, so that several parties can await it or a race can abandon it.
template<typename T>
Completion<typename TaskResult<T>::type> spawn(QCoro::Task<T> task)
{
    Completion<typename TaskResult<T>::type> sink;
    detail::pipeInto(std::move(task), sink);
    return sink;
}

// Runs `task` under a time limit. On expiry the task is abandoned (it runs on unobserved)
// and `onTimeout` is thrown.
template<typename T, typename E>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, Millis limit, E onTimeout)
{
    auto outcome = spawn(std::move(task));
    Race race;
    race.on(outcome, 0).within(limit);
    if (co_await race == Race::TimedOut)
        throw onTimeout;
    if constexpr (std::is_void_v<T>)
        outcome.result();
    else
        co_return outcome.result();
}

// For tests and the program's edges: runs the event loop until `task` ends and returns its
// result (or rethrows its failure). Fails with a TimeoutError after `limit`.
template<typename T>
T runToEnd(QCoro::Task<T> task, Millis limit = Millis(60000))
{
    auto outcome = spawn(std::move(task));
    if (!outcome.isCompleted()) {
        QEventLoop loop;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        const quint64 id = outcome.subscribe([&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
        guard.start(limit);
        loop.exec();
        outcome.unsubscribe(id);
        if (!outcome.isCompleted())
            throw TimeoutError("runToEnd: task did not finish in time");
    }
    if constexpr (std::is_void_v<T>)
        outcome.result();
    else
        return outcome.result();
}

// Runs the event loop for `limit`, for tests that must let time pass.
void spin(Millis limit);

} // namespace quelto::core
