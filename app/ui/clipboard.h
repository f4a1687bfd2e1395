#pragma once

#include "parts/clipboard/clipboard_sync.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace quelto::ui {

// The one road by which the application touches the clipboard. The system clipboard is the
// default; a different port may be installed (for example one that refuses, as a locked-down
// desktop does).
class ClipboardPort {
public:
    virtual ~ClipboardPort() = default;
    // The clipboard's plain text; none when it holds no text or cannot be read.
    virtual std::optional<QString> read() = 0;
    // False when the platform refused or offers no clipboard.
    virtual bool write(const QString &text) = 0;
    // The program that copied the text marked it as a secret (a password).
    virtual bool secret() { return false; }
};

ClipboardPort &clipboard();
// Installs `port` (not owned) as the application's clipboard; nullptr restores the system one.
void setClipboard(ClipboardPort *port);

// The application's clipboard as a session shares it: read and written through the installed
// port, its changes as the desktop reports them.
class SessionClipboard : public SharedClipboard {
public:
    explicit SessionClipboard(QObject *parent = nullptr);
    std::optional<QString> text() override { return clipboard().read(); }
    void setText(const QString &text) override { clipboard().write(text); }
    bool secret() override { return clipboard().secret(); }
    // Whether this desktop tells a program of the clipboard's changes and takes its text while
    // another program has the keyboard focus, as a host's clipboard must: X11 does; Wayland
    // gives the clipboard only to the focused window.
    static bool sharedInBackground();
};

// The clipboard's text without surrounding whitespace; none when there is no text or the
// clipboard cannot be read. Resumes on a later turn of the event loop.
QCoro::Task<std::optional<QString>> readClipboardText();

} // namespace quelto::ui
