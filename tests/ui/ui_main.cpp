/*
 * Runs all linked GoogleTest cases under one QGuiApplication, then drains late work while that
 * application object still exists.
 */
#include "core/async.h"
#include "main.h"

#include <QGuiApplication>
#include <QThreadPool>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Views are tested offscreen unless the caller asks for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    quelto::prepareInterface();
    const int status = RUN_ALL_TESTS();
    quelto::core::spin(quelto::core::Millis(200));
    // Objects given to deleteLater() need this explicit flush, as no event loop runs after it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThreadPool::globalInstance()->waitForDone();
    return status;
}
