#include "p2p/ticket.h"

#include "core/errors.h"
#include "core/text.h"

#include <zlib.h>

namespace quelto {

void _LimitedBytes::add(const char *data, qsizetype size)
{
    if (m_bytes.size() + size > kTicketDataLimit)
        throw FormatError("Signaling data too large");
    m_bytes.append(data, size);
}

namespace {

QByteArray gzip(const QByteArray &input)
{
    z_stream stream{};
    // 15-bit window plus 16 selects the gzip wrapper; zlib writes mtime 0 and no file name.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Error("Compressor unavailable");
    QByteArray output(int(deflateBound(&stream, uLong(input.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
    stream.avail_in = uInt(input.size());
    stream.next_out = reinterpret_cast<Bytef *>(output.data());
    stream.avail_out = uInt(output.size());
    const int status = deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw Error("Compression failed");
    output.truncate(qsizetype(written));
    return output;
}

// The tolerant base64 reader: URL-safe or standard alphabet, percent escapes, missing padding.
QByteArray readBase64(const QString &text)
{
    QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    bytes.replace('-', '+').replace('_', '/');
    const qsizetype padding = bytes.size() - bytes.indexOf('=');
    const bool padded = bytes.contains('=');
    if (!padded) {
        if (bytes.size() % 4 == 1)
            throw FormatError("Invalid base64 length");
        while (bytes.size() % 4 != 0)
            bytes.append('=');
    } else if (bytes.size() % 4 != 0 || padding > 2) {
        throw FormatError("Invalid base64 padding");
    }
    QByteArray out;
    if (!core::decodeBase64Strict(bytes, out))
        throw FormatError("Invalid base64 data");
    return out;
}

} // namespace

QByteArray gunzipLimited(const QByteArray &compressed)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        throw Error("Decompressor unavailable");
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    _LimitedBytes sink;
    char chunk[4096];
    int status = Z_OK;
    try {
        while (status != Z_STREAM_END) {
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof chunk;
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END)
                throw FormatError("Invalid compressed code");
            const qsizetype produced = qsizetype(sizeof chunk - stream.avail_out);
            if (produced == 0 && status == Z_OK && stream.avail_in == 0)
                throw FormatError("Invalid compressed code");
            sink.add(chunk, produced);
        }
    } catch (...) {
        inflateEnd(&stream);
        throw;
    }
    inflateEnd(&stream);
    return sink.bytes();
}

QString _encode(const QString &prefix, const ordered_json &object)
{
    const QByteArray json = QByteArray::fromStdString(object.dump());
    const QByteArray body = gzip(json).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return prefix + QString::fromLatin1(body);
}

ordered_json _decodeMap(const QString &prefix, const QString &text)
{
    if (!text.startsWith(prefix) || text.size() > kTicketTextLimit)
        throw FormatError("Invalid code");
    const QByteArray compressed = readBase64(text.mid(prefix.size()));
    const QString json = core::decodeUtf8Strict(gunzipLimited(compressed));
    ordered_json value;
    try {
        value = ordered_json::parse(json.toStdString());
    } catch (const ordered_json::exception &error) {
        throw FormatError(std::string("Invalid JSON: ") + error.what());
    }
    if (!value.is_object())
        throw FormatError("Invalid signaling data");
    return value;
}

QMap<QString, QString> _decode(const QString &prefix, const QString &text)
{
    const ordered_json object = _decodeMap(prefix, text);
    const FormatError invalid("Invalid signaling data");
    if (object.size() != 2)
        throw invalid;
    QMap<QString, QString> map;
    for (const auto &[key, value] : object.items()) {
        if (!value.is_string())
            throw invalid;
        map.insert(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
    }
    if (!map.contains(QStringLiteral("sdp")) || !map.value(QStringLiteral("sdp")).startsWith(QLatin1String("v=0")))
        throw invalid;
    return map;
}

PeerOffer PeerOffer::parse(const QString &text)
{
    const auto map = _decode(QStringLiteral("QL3-"), text);
    const LanInvitation invitation = LanInvitation::parse(map.value(QStringLiteral("invite")));
    if (addressText(invitation.address()) != QLatin1String("127.0.0.1"))
        throw FormatError("Invalid P2P invitation");
    return PeerOffer(invitation, map.value(QStringLiteral("sdp")));
}

QString PeerOffer::receipt(const QString &answer) const
{
    ordered_json object;
    object["id"] = m_invitation.fingerprint().toStdString();
    object["sdp"] = answer.toStdString();
    return _encode(QStringLiteral("QLR3-"), object);
}

QString PeerOffer::readReceipt(const QString &text) const
{
    const auto map = _decode(QStringLiteral("QLR3-"), text);
    if (!map.contains(QStringLiteral("id")) || map.value(QStringLiteral("id")) != m_invitation.fingerprint())
        throw FormatError("Unmatched receipt");
    return map.value(QStringLiteral("sdp"));
}

} // namespace quelto
