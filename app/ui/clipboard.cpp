/*
 * Routes clipboard access through one replaceable port, with a system port built on first use as
 * the fallback. Without a QGuiApplication the system port reads as having no text and refuses
 * writes. Change notices come from the system clipboard, whichever port is installed.
 */
#include "ui/clipboard.h"

#include "core/async.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace quelto::ui {

namespace {

class SystemClipboard : public ClipboardPort {
public:
    std::optional<QString> read() override
    {
        auto *board = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
        if (!board)
            return std::nullopt;
        const QMimeData *data = board->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText())
            return std::nullopt;
        return data->text();
    }

    bool secret() override
    {
        auto *board = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
        // Without a clipboard or data the answer is false, the same as for unmarked text.
        const QMimeData *data = board ? board->mimeData(QClipboard::Clipboard) : nullptr;
        // The hint password managers (KeePassXC, KDE's own) put beside a password they copy.
        return data && data->data(QStringLiteral("x-kde-passwordManagerHint")).trimmed() == "secret";
    }

    bool write(const QString &text) override
    {
        auto *board = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
        if (!board)
            return false;
        board->setText(text, QClipboard::Clipboard);
        // Qt reports no failure of its own: a clipboard that did not take the text reads back
        // something else.
        return board->text(QClipboard::Clipboard) == text;
    }
};

SystemClipboard &systemClipboard()
{
    static SystemClipboard instance;
    return instance;
}

ClipboardPort *g_port = nullptr;

} // namespace

ClipboardPort &clipboard()
{
    return g_port ? *g_port : systemClipboard();
}

void setClipboard(ClipboardPort *port)
{
    // The pointer is used on later calls to clipboard(), so a port must be uninstalled before it
    // is destroyed.
    g_port = port;
}

SessionClipboard::SessionClipboard(QObject *parent) : SharedClipboard(parent)
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    // With `this` as context the connection ends with the object. Changes to the other modes, such
    // as the X11 mouse selection, are ignored.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            emit changed();
    });
}

bool SessionClipboard::sharedInBackground()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("xcb") || platform == QLatin1String("offscreen");
}

QCoro::Task<std::optional<QString>> readClipboardText()
{
    // Callers re-check their own state after this wait, as after any other.
    co_await core::delay(core::Millis(0));
    // The port is looked up after the wait, so one installed meanwhile is the one read.
    auto text = clipboard().read();
    if (!text)
        co_return std::nullopt;
    // Text of whitespace alone gives an empty string, not nullopt, so callers must handle both.
    co_return text->trimmed();
}

} // namespace quelto::ui
