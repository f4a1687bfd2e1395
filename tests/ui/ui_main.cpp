#include "core/async.h"
#include "main.h"

#include <QGuiApplication>
#include <QThreadPool>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    quelto::prepareInterface();
    const int status = RUN_ALL_TESTS();
    quelto::core::spin(quelto::core::Millis(200));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThreadPool::globalInstance()->waitForDone();
    return status;
}
