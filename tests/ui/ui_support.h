#pragma once

#include "ui/clipboard.h"
#include "ui/clipboard_reader.h"
#include "ui/services.h"
#include "ui/workbench.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <functional>
#include <memory>

namespace quelto::testkit {

// Every QML warning (a broken binding, a missing property, a type error) seen while it lives.
class QmlWarnings {
public:
    QmlWarnings();
    ~QmlWarnings();
    QStringList messages() const;
};

// A clipboard that refuses everything, as a locked-down desktop does.
class RefusingClipboard : public ui::ClipboardPort {
public:
    std::optional<QString> read() override { return std::nullopt; }
    bool write(const QString &) override { return false; }
};

// Services that touch nothing outside the test: no stored address, no helper, no addresses,
// a desktop that the test owns.
ui::Services quietServices(std::shared_ptr<DesktopSource> desktop = nullptr);

// QueltoApp with its workbench in a window of its own.
class AppWindow {
public:
    explicit AppWindow(ui::Services services, QSize size = QSize(1051, 740));
    ~AppWindow();

    QQuickWindow window;
    QQmlEngine engine;
    ui::Toaster toaster;
    ui::Workbench *workbench;
    QQuickItem *root = nullptr;
};

// The visible item whose `text` is `text` (buttons before their labels), or nullptr.
QQuickItem *findText(QQuickWindow &window, const QString &text);
// Every visible item whose text contains `part`.
QStringList visibleTexts(QQuickWindow &window);
// The visible item of `className` (QML or C++ type name prefix), or nullptr.
QQuickItem *findType(QQuickWindow &window, const char *className);
// The visible item whose property `name` is `value`, or nullptr.
QQuickItem *findWithProperty(QQuickWindow &window, const char *name, const QVariant &value);
// A real mouse click at the centre of `item`.
void click(QQuickWindow &window, QQuickItem *item);
// Clicks the visible item showing `text`; false when there is none.
bool press(QQuickWindow &window, const QString &text);
// Runs the event loop until the window shows `text` (or the limit passes).
bool waitForText(QQuickWindow &window, const QString &text, core::Millis limit = core::Millis(10000));

} // namespace quelto::testkit
