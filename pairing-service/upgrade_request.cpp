/*
 * Judges a client's opening bytes from scratch on each call, so the caller passes the whole
 * accumulated head again while the status stays incomplete. Checks go from size to path to
 * headers, and the first failure sets the status. The room, accept value and copied headers are
 * filled only for an upgrade.
 */
#include "pairing-service/upgrade_request.h"

#include <QCryptographicHash>
#include <QHash>
#include <QRegularExpression>

namespace quelto::pairing {

namespace {
const QByteArray kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
} // namespace

UpgradeRequest parseUpgradeRequest(const QByteArray &buffer)
{
    // Fewer than four bytes, such as "GE", could still become a GET, so they stay incomplete.
    UpgradeRequest request;
    // Anything but an HTTP request (a TLS hello on the plain port, say) is refused at once.
    if (buffer.size() >= 4 && !buffer.startsWith("GET ")) {
        request.status = UpgradeRequest::Status::badRequest;
        return request;
    }
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    // The limit counts the blank line: an end at 8189 makes 8193 bytes, which is too large.
    if (end < 0 || end + 4 > kMaxRequestBytes) {
        if (buffer.size() > kMaxRequestBytes)
            request.status = UpgradeRequest::Status::tooLarge;
        return request;
    }
    // Set before the path and header checks, so refusals below carry it too.
    request.consumed = end + 4;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    static const QRegularExpression path(QStringLiteral("^/v1/(host|join)/([0-9a-f]{32})$"));
    const auto match = path.match(QString::fromLatin1(requestLine.value(1)));
    if (requestLine.size() != 3 || requestLine[0] != "GET" || !match.hasMatch()) {
        request.status = UpgradeRequest::Status::notFound;
        return request;
    }
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Lines without a name are skipped; a repeated header keeps its last value.
        if (colon > 0)
            headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const QByteArray key = headers.value("sec-websocket-key");
    // RFC 6455: the key is the base64 of 16 bytes, so 24 characters ending in "==".
    const auto decodedKey = QByteArray::fromBase64Encoding(key, QByteArray::AbortOnBase64DecodingErrors);
    const bool goodKey = key.size() == 24 && decodedKey && decodedKey.decoded.size() == 16;
    if (headers.value("upgrade").toLower() != "websocket" || !headers.value("connection").toLower().contains("upgrade")
        || headers.value("sec-websocket-version") != "13" || !goodKey) {
        request.status = UpgradeRequest::Status::badRequest;
        return request;
    }
    request.status = UpgradeRequest::Status::upgrade;
    // Hashes the key's base64 text as sent, not its 16 decoded bytes; the client compares the
    // result.
    request.accept = QCryptographicHash::hash(key + kWebSocketGuid, QCryptographicHash::Sha1).toBase64();
    request.host = match.captured(1) == QLatin1String("host");
    request.room = match.captured(2).toLatin1();
    request.authorization = headers.value("authorization");
    request.realIp = headers.value("x-real-ip");
    request.forwardedFor = headers.value("x-forwarded-for");
    return request;
}

} // namespace quelto::pairing
