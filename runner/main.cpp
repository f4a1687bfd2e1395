// quelto-remote: the program a person starts. Opens the window with its menus, serves the
// desktop channel and hosts the interface that App provides.

#include "main.h"
#include "runner/desktop_channel.h"
#include "runner/window_geometry.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <cmath>

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("quelto-remote"));
    QGuiApplication::setDesktopFileName(QStringLiteral("cn.quelto.remote"));
    QGuiApplication::setApplicationVersion(QStringLiteral(QUELTO_VERSION));

    quelto::engine::Messenger messenger;
    // The channel exists before the interface first runs.
    quelto::runner::QLDesktopChannel::install(&messenger);
    quelto::prepareInterface();

    QQmlApplicationEngine engine;
    QObject::connect(&engine, &QQmlEngine::quit, &application, &QCoreApplication::quit, Qt::QueuedConnection);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/runner/Window.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
    if (!window)
        qFatal("The main window could not be created: %s", qPrintable(component.errorString()));

    quelto::appMain(&engine, window.get(), &messenger);

    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize content = quelto::runner::contentSize(available);
    // The menu bar lives inside the window here; the content below it keeps the computed size.
    auto *menuBar = window->property("menuBar").value<QQuickItem *>();
    const int menuHeight = menuBar ? int(std::ceil(menuBar->implicitHeight())) : 0;
    const QSize frame(content.width(), content.height() + std::max(0, menuHeight));
    window->setMinimumSize(quelto::runner::kMinimumWindow.boundedTo(frame));
    window->resize(frame);
    window->setPosition(available.center() - QPoint(frame.width() / 2, frame.height() / 2));
    window->show();
    window->requestActivate();

    QGuiApplication::exec();
    return 0;
}
