#pragma once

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
};

ClipboardPort &clipboard();
// Installs `port` (not owned) as the application's clipboard; nullptr restores the system one.
void setClipboard(ClipboardPort *port);

// The clipboard's text without surrounding whitespace; none when there is no text or the
// clipboard cannot be read. Resumes on a later turn of the event loop.
QCoro::Task<std::optional<QString>> readClipboardText();

} // namespace quelto::ui
