/*
 * Lets coroutines wait on the Qt event loop. A Race gathers connections, subscriptions and timers;
 * the first to call fire() decides it, and the others are detached before the waiting coroutine is
 * queued to resume. delay() is a Race with nothing but a time limit, while onPool() carries a pool
 * thread's outcome back to the event loop through a Completion.
 */
#include "core/async.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace quelto::core {

void resumeLater(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

Race::Race() : m_context(std::make_unique<QObject>()) {}

Race::~Race()
{
    detach();
}

Race &Race::watch(const QObject *object)
{
    if (!object) {
        fire(Destroyed);
        return *this;
    }
    m_connections.push_back(QObject::connect(object, &QObject::destroyed, m_context.get(), [this] { fire(Destroyed); }));
    return *this;
}

Race &Race::within(Millis limit, int id)
{
    // An event that fired while the race was being set up has already run detach(), so a timer
    // started now would keep running until the race is destroyed.
    if (m_winner)
        return *this;
    auto *timer = new QTimer(m_context.get());
    timer->setSingleShot(true);
    // Coarse timers may fire 5 % early; protocol limits must not.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, m_context.get(), [this, id] { fire(id); });
    timer->start(limit);
    return *this;
}

void Race::fire(int id)
{
    if (m_winner)
        return;
    // The winner is set before detach(), so any further fire() returns early. Without a stored
    // handle nobody is suspended yet, and await_ready() lets the later co_await pass straight
    // through.
    m_winner = id;
    detach();
    if (m_handle)
        resumeLater(std::exchange(m_handle, {}));
}

void Race::detach()
{
    for (auto &connection : m_connections)
        QObject::disconnect(connection);
    m_connections.clear();
    for (auto &unsubscribe : m_unsubscribers)
        unsubscribe();
    m_unsubscribers.clear();
    // Timers are children of the context; stop them so none fires into a decided race.
    for (auto *timer : m_context->findChildren<QTimer *>())
        timer->stop();
}

QCoro::Task<void> delay(Millis limit)
{
    Race race;
    race.within(limit);
    co_await race;
}

void spin(Millis limit)
{
    QEventLoop loop;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
}

QCoro::Task<void> onPool(std::function<void()> work)
{
    Completion<> done;
    QThreadPool::globalInstance()->start([work = std::move(work), done]() mutable {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            // An exception must not leave the pool's thread, so it travels as a pointer and
            // co_await done rethrows it.
            error = std::current_exception();
        }
        // The completion is only ever touched on the event loop's thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done, error]() mutable {
                if (error)
                    done.fail(error);
                else
                    done.complete();
            },
            Qt::QueuedConnection);
    });
    co_await done;
}

} // namespace quelto::core
