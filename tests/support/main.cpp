#include "core/async.h"

#include <QCoreApplication>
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
    return status;
}
