#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace quelto {

// The shared-clipboard extension: a guest that speaks it offers "clipboard":1 in a request for
// control with frames; a host that speaks it, and whose desktop lets it follow and set its
// clipboard, confirms with this line, the last of the confirmations, when it grants control.
// From then on, while the host's switch is on, each side sends the text newly copied on its
// machine, and the other puts it on its own clipboard.
inline constexpr int kClipboardExtensionVersion = 1;
inline const QString kClipboardAgreementLine = QStringLiteral("clipboard/1");
// The host's switch, said whenever it changes (it starts on).
inline const QString kClipboardOnLine = QStringLiteral("clipboard on");
inline const QString kClipboardOffLine = QStringLiteral("clipboard off");
// The most UTF-8 bytes one clipboard text may have.
inline constexpr qsizetype kMaxClipboardBytes = 1024 * 1024;

// "clip N": N bytes of UTF-8 follow the line (1 to kMaxClipboardBytes). None for another line;
// a format error for a "clip" line that is not one.
std::optional<qsizetype> parseClipLine(const QByteArray &line);
// The line and its bytes, for a text within the limit.
QByteArray clipMessage(const QString &text);
// The text of the announced bytes: strict UTF-8 without NUL, or a format error.
QString clipText(const QByteArray &bytes);

} // namespace quelto
