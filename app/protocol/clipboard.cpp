#include "protocol/clipboard.h"

#include "core/errors.h"
#include "core/text.h"

#include <QRegularExpression>

namespace quelto {

std::optional<qsizetype> parseClipLine(const QByteArray &line)
{
    if (!line.startsWith("clip "))
        return std::nullopt;
    static const QRegularExpression number(QStringLiteral("^clip ([1-9][0-9]{0,6})$"));
    const auto match = number.match(QString::fromLatin1(line));
    if (!match.hasMatch())
        throw FormatError("Invalid clipboard line");
    const qsizetype bytes = match.captured(1).toLongLong();
    if (bytes > kMaxClipboardBytes)
        throw FormatError("Clipboard text exceeds limit");
    return bytes;
}

QByteArray clipMessage(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return "clip " + QByteArray::number(bytes.size()) + '\n' + bytes;
}

QString clipText(const QByteArray &bytes)
{
    if (bytes.contains('\0'))
        throw FormatError("Invalid clipboard text");
    return core::decodeUtf8Strict(bytes);
}

} // namespace quelto
