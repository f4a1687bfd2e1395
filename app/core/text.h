#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace quelto::core {

// Decodes UTF-8 strictly: overlong forms, surrogates, code points above U+10FFFF and
// truncated sequences are a FormatError, never a replacement character. A leading BOM is kept.
QString decodeUtf8Strict(QByteArrayView bytes);

// A decimal number as the session's lines write them: digits only (no sign, no blank), no
// leading zero, at most `digits` of them; none otherwise.
std::optional<qint64> lineDecimal(QByteArrayView text, int digits);

bool isLowerHex(const QString &text, qsizetype length);

// `count` bytes from the system's secure random source.
QByteArray secureRandom(qsizetype count);

// Standard base64 (RFC 4648, padded). Returns false on any malformed input.
bool decodeBase64Strict(QByteArrayView text, QByteArray &out);

} // namespace quelto::core
