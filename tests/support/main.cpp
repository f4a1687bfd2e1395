#include "core/async.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    const int status = RUN_ALL_TESTS();
    // Let flows that tests abandoned (closed sockets, deferred deletions) finish before exit,
    // so the leak checker reports only real leaks.
    quelto::core::spin(quelto::core::Millis(200));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // No worker thread may be alive at exit: the leak checker stops all threads and can
    // deadlock with a pooled thread that is being torn down.
    QThreadPool::globalInstance()->waitForDone();
    return status;
}
