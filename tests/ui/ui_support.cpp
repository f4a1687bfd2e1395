/*
 * Drives real QML windows for the tests: it builds the app in a window, finds visible items,
 * clicks them and gathers QML warnings. The finders share one depth-first walk over the item tree,
 * and press and waitForText are built on findText. The warning watchers share one list and one
 * message handler behind a mutex, with a count so that they can nest.
 */
#include "ui/ui_support.h"

#include "main.h"
#include "support/support.h"

#include <QMutex>
#include <QPointer>
#include <QQmlProperty>
#include <QTest>

namespace quelto::testkit {

namespace {

QMutex g_lock;
QStringList g_warnings;
QtMessageHandler g_previous = nullptr;
int g_watchers = 0;

void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool fromQml = message.contains(QLatin1String("qrc:/")) || message.contains(QLatin1String(".qml"))
        || (context.category && QByteArray(context.category).startsWith("qt.qml"));
    if (type != QtDebugMsg && type != QtInfoMsg && fromQml) {
        QMutexLocker lock(&g_lock);
        g_warnings.append(message);
    }
    // Forwarded after the lock's scope has ended, and also for messages that are not kept.
    if (g_previous)
        g_previous(type, context, message);
}

void walk(QQuickItem *item, const std::function<bool(QQuickItem *)> &visit)
{
    // A hidden item cuts off its whole subtree.
    if (!item || !item->isVisible())
        return;
    // True only stops the descent below this item. Siblings are still visited, so the finders keep
    // returning true once they have a match.
    if (visit(item))
        return;
    for (QQuickItem *child : item->childItems())
        walk(child, visit);
}

} // namespace

QmlWarnings::QmlWarnings()
{
    QMutexLocker lock(&g_lock);
    // Only the outermost watcher clears the list and installs the handler; a nested one also sees
    // the warnings gathered before it.
    if (g_watchers++ == 0) {
        g_warnings.clear();
        g_previous = qInstallMessageHandler(record);
    }
}

QmlWarnings::~QmlWarnings()
{
    QMutexLocker lock(&g_lock);
    if (--g_watchers == 0)
        qInstallMessageHandler(g_previous);
}

QStringList QmlWarnings::messages() const
{
    QMutexLocker lock(&g_lock);
    return g_warnings;
}

ui::Services quietServices(std::shared_ptr<DesktopSource> desktop)
{
    ui::Services services;
    services.loadSettings = []() -> QCoro::Task<std::optional<QUrl>> { co_return std::nullopt; };
    services.saveSettings = [](QUrl) -> QCoro::Task<void> { co_return; };
    services.checkService = [](QUrl) -> QCoro::Task<void> { co_return; };
    services.startBridge = []() -> QCoro::Task<std::unique_ptr<PeerBridge>> {
        // The co_return after the throw never runs, but it makes this lambda a coroutine, so the
        // error arrives through the task and not from the call.
        throw ProcessStartError("no helper in this test");
        co_return std::unique_ptr<PeerBridge>();
    };
    services.listAddresses = []() -> QCoro::Task<QList<QHostAddress>> { co_return QList<QHostAddress>(); };
    services.desktop = [desktop] { return desktop; };
    return services;
}

AppWindow::AppWindow(ui::Services services, QSize size)
    : workbench(new ui::Workbench(std::move(services), QStringLiteral("linux"), &window))
{
    prepareInterface();
    window.resize(size);
    root = showApp(&engine, window.contentItem(), workbench, &toaster);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
    // The condition never holds, so this simply runs the event loop for the full 50 ms.
    spinUntil([] { return false; }, core::Millis(50));
}

AppWindow::~AppWindow()
{
    // The view goes first, while the engine, toaster and workbench it was built with are still
    // alive; members are destroyed after this body.
    delete root;
    root = nullptr;
}

QQuickItem *findText(QQuickWindow &window, const QString &text)
{
    QQuickItem *found = nullptr;
    walk(window.contentItem(), [&](QQuickItem *item) {
        if (found)
            return true;
        const QVariant value = item->property("text");
        if (value.isValid() && value.toString() == text && item->width() > 0 && item->opacity() > 0) {
            found = item;
            return true;
        }
        return false;
    });
    return found;
}

QStringList visibleTexts(QQuickWindow &window)
{
    QStringList texts;
    walk(window.contentItem(), [&](QQuickItem *item) {
        const QVariant value = item->property("text");
        if (value.isValid() && !value.toString().isEmpty() && item->opacity() > 0)
            texts.append(value.toString());
        // Never stops early, so a button and its label can both add the same text.
        return false;
    });
    return texts;
}

QQuickItem *findType(QQuickWindow &window, const char *className)
{
    QQuickItem *found = nullptr;
    walk(window.contentItem(), [&](QQuickItem *item) {
        // The prefix match is for QML types, whose class names carry a generated suffix.
        if (!found && (item->inherits(className) || QByteArray(item->metaObject()->className()).startsWith(className)))
            found = item;
        return found != nullptr;
    });
    return found;
}

QQuickItem *findWithProperty(QQuickWindow &window, const char *name, const QVariant &value)
{
    QQuickItem *found = nullptr;
    walk(window.contentItem(), [&](QQuickItem *item) {
        // A missing property reads as an invalid QVariant, which does not equal a valid value.
        if (!found && item->property(name) == value)
            found = item;
        return found != nullptr;
    });
    return found;
}

void click(QQuickWindow &window, QQuickItem *item)
{
    // A dialog that is still opening moves and scales its content: press where the item rests.
    QPointer<QQuickItem> target(item);
    QRectF last;
    // Waits until two looks in a row give the same scene rectangle, for at most 40 x 25 ms, about
    // one second. The QPointer turns null if the item is destroyed meanwhile.
    for (int i = 0; i < 40 && target; ++i) {
        const QRectF now = target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
        if (now == last)
            break;
        last = now;
        spinUntil([] { return false; }, core::Millis(25));
    }
    if (!target)
        return;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

bool press(QQuickWindow &window, const QString &text)
{
    QQuickItem *item = findText(window, text);
    if (!item)
        return false;
    click(window, item);
    return true;
}

bool waitForText(QQuickWindow &window, const QString &text, core::Millis limit)
{
    return spinUntil([&] { return findText(window, text) != nullptr; }, limit);
}

} // namespace quelto::testkit
