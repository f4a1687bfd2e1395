// quelto-remote: the program a person starts. Opens the window with its menus, serves the
// desktop channel and hosts the interface that App provides.

#include "main.h"
#include "core/memory.h"
#include "runner/desktop_channel.h"
#include "runner/shortcut_inhibitor.h"
#include "runner/window_geometry.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

namespace {

constexpr char kUsage[] = "Usage: quelto-remote [--help] [--version]\n"
                          "Opens the Quelto remote-assistance window (Simplified Chinese interface) on this desktop.\n";

bool isSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

// Qt aborts, blaming the installation, when it finds no display to open: say what is missing
// instead. Only where Qt would pick the display itself (no platform asked for).
bool displayReachable(int argc, char **argv)
{
    if (isSet("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    if (isSet("WAYLAND_DISPLAY"))
        return true;
    if (!isSet("DISPLAY"))
        return false;
    Display *x = XOpenDisplay(nullptr);
    if (x)
        XCloseDisplay(x);
    return x != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quelto-remote %s\n", QUELTO_VERSION);
            return 0;
        }
    }
    quelto::core::mapLargeBlocksApart();
    if (!displayReachable(argc, argv)) {
        std::fprintf(stderr, "quelto-remote: 没有可用的图形桌面，请在桌面会话中启动（no graphical desktop: %s）。\n",
                     isSet("DISPLAY") ? "the X display named by DISPLAY cannot be opened"
                                      : "neither DISPLAY nor WAYLAND_DISPLAY is set");
        return 1;
    }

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
    quelto::runner::ShortcutInhibitor inhibitor(window.get());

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
