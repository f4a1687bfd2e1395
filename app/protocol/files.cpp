#include "protocol/files.h"

#include "core/errors.h"
#include "core/text.h"

#include <QList>
#include <QRegularExpression>

namespace quelto {

namespace {

struct KindName {
    FileLine::Kind kind;
    const char *word;
};
constexpr KindName kKinds[] = {
    {FileLine::Kind::offer, "offer"}, {FileLine::Kind::accept, "accept"}, {FileLine::Kind::decline, "decline"},
    {FileLine::Kind::data, "data"},   {FileLine::Kind::ack, "ack"},       {FileLine::Kind::end, "end"},
    {FileLine::Kind::done, "done"},   {FileLine::Kind::failed, "failed"}, {FileLine::Kind::abort, "abort"},
};

const char *wordOf(FileLine::Kind kind)
{
    for (const auto &entry : kKinds)
        if (entry.kind == kind)
            return entry.word;
    return "";
}

// A line's decimal within [low, high]; none otherwise.
std::optional<qint64> decimal(QByteArrayView text, qint64 low, qint64 high)
{
    const auto value = core::lineDecimal(text, 10);
    if (!value || *value < low || *value > high)
        return std::nullopt;
    return value;
}

bool unreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The name's UTF-8, percent-encoded: every byte but the unreserved ones as %XX. A name is never
// trusted by its receiver, only checked to be text.
QString decodeName(QByteArrayView encoded)
{
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            if (i + 2 >= encoded.size() || !isHex(encoded[i + 1]) || !isHex(encoded[i + 2]))
                throw FormatError("Invalid file name");
            i += 2;
        } else if (!unreserved(encoded[i])) {
            throw FormatError("Invalid file name");
        }
    }
    const QByteArray bytes = QByteArray::fromPercentEncoding(encoded.toByteArray());
    if (bytes.isEmpty() || bytes.size() > kMaxFileNameBytes || bytes.contains('\0'))
        throw FormatError("Invalid file name");
    return core::decodeUtf8Strict(bytes);
}

} // namespace

std::optional<FileLine> FileLine::parse(const QByteArray &line)
{
    if (!line.startsWith("file "))
        return std::nullopt;
    const QList<QByteArray> parts = line.split(' ');
    std::optional<Kind> kind;
    if (parts.size() >= 3)
        for (const auto &entry : kKinds)
            if (parts[1] == entry.word)
                kind = entry.kind;
    if (!kind)
        throw FormatError("Invalid file line");
    FileLine result;
    result.kind = *kind;
    const auto id = decimal(parts[2], 1, kMaxFileId);
    if (!id)
        throw FormatError("Invalid file line");
    result.id = *id;
    std::optional<qint64> value;
    switch (*kind) {
    case Kind::offer:
        if (parts.size() != 5 || !(value = decimal(parts[3], 0, kMaxFileBytes)))
            throw FormatError("Invalid file offer");
        result.number = *value;
        result.name = decodeName(parts[4]);
        break;
    case Kind::data:
        if (parts.size() != 4 || !(value = decimal(parts[3], 1, kMaxFileBlockBytes)))
            throw FormatError("Invalid file data line");
        result.number = *value;
        break;
    case Kind::ack:
        if (parts.size() != 4 || !(value = decimal(parts[3], 1, kMaxFileBytes)))
            throw FormatError("Invalid file acknowledgement");
        result.number = *value;
        break;
    case Kind::end: {
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
        if (parts.size() != 4 || !hex.match(QString::fromLatin1(parts[3])).hasMatch())
            throw FormatError("Invalid file end");
        result.sha256 = QByteArray::fromHex(parts[3]);
        break;
    }
    default:
        if (parts.size() != 3)
            throw FormatError("Invalid file line");
    }
    return result;
}

QByteArray FileLine::encode() const
{
    QByteArray line = QByteArray("file ") + wordOf(kind) + ' ' + QByteArray::number(id);
    switch (kind) {
    case Kind::offer:
        line += ' ' + QByteArray::number(number) + ' ' + name.toUtf8().toPercentEncoding();
        break;
    case Kind::data:
    case Kind::ack:
        line += ' ' + QByteArray::number(number);
        break;
    case Kind::end:
        line += ' ' + sha256.toHex();
        break;
    default:
        break;
    }
    return line + '\n';
}

FileLine FileLine::offer(qint64 id, qint64 size, const QString &name)
{
    FileLine line = answer(Kind::offer, id, size);
    line.name = name;
    return line;
}

FileLine FileLine::answer(Kind kind, qint64 id, qint64 number)
{
    FileLine line;
    line.kind = kind;
    line.id = id;
    line.number = number;
    return line;
}

FileLine FileLine::end(qint64 id, QByteArray sha256)
{
    FileLine line = answer(Kind::end, id);
    line.sha256 = std::move(sha256);
    return line;
}

} // namespace quelto
