/*
 * Reads and writes the text form of an invitation, whose path carries the fingerprint and whose
 * fragment carries the token. Parsing checks the host as it was typed and the other parts through
 * QUrl, and refuses anything but a numeric address, a valid port and lower-case hex of the exact
 * length. The factory methods build the same object from known parts, and the copying ones change
 * only the endpoint.
 */
#include "lan/invitation.h"

#include "core/errors.h"
#include "core/text.h"

#include <QRegularExpression>
#include <QUrl>

namespace quelto {

bool isPort(int port)
{
    return port >= 1 && port <= 65535;
}

std::optional<QHostAddress> parseIpLiteral(const QString &text)
{
    static const QRegularExpression dottedQuad(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
    QHostAddress address;
    if (text.contains(u':')) {
        if (text.contains(u'%') || !address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        return address;
    }
    if (!dottedQuad.match(text).hasMatch())
        return std::nullopt;
    for (const QString &part : text.split(u'.')) {
        // A leading zero would make the system read the part as octal: another address.
        if (part.toInt() > 255 || (part.size() > 1 && part.startsWith(u'0')))
            return std::nullopt;
    }
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return std::nullopt;
    return address;
}

QString addressText(const QHostAddress &address)
{
    // IPv4-mapped IPv6 addresses keep their IPv6 form; Qt would print them that way too.
    return address.toString();
}

QString writtenHost(const QString &uri)
{
    const qsizetype start = uri.indexOf(QLatin1String("://"));
    if (start < 0)
        return {};
    qsizetype end = start + 3;
    while (end < uri.size() && uri[end] != u'/' && uri[end] != u'?' && uri[end] != u'#')
        ++end;
    QString authority = uri.mid(start + 3, end - start - 3);
    authority = authority.mid(authority.lastIndexOf(u'@') + 1);
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        return close < 0 ? QString() : authority.mid(1, close - 1);
    }
    const qsizetype colon = authority.lastIndexOf(u':');
    return colon < 0 ? authority : authority.left(colon);
}

LanInvitation LanInvitation::parse(const QString &text)
{
    // One error serves every refusal, so the message does not tell which part was wrong.
    const FormatError invalid("Invalid local session invitation");
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        throw invalid;
    if (url.scheme().toLower() != QLatin1String("quelto"))
        throw invalid;
    // QUrl rewrites short IPv4 forms (192.168.1 becomes 192.168.0.1): check the host as written.
    const auto address = parseIpLiteral(writtenHost(text));
    if (!address)
        throw invalid;
    const int port = url.port();
    // QUrl gives -1 for a missing port, which this check refuses too.
    if (!isPort(port))
        throw invalid;
    if (!url.userInfo().isEmpty() || url.hasQuery())
        throw invalid;
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.startsWith(QLatin1String("/v1/")))
        throw invalid;
    const QString fingerprint = path.mid(4);
    if (!core::isLowerHex(fingerprint, 64))
        throw invalid;
    if (!url.hasFragment())
        throw invalid;
    const QString token = url.fragment(QUrl::FullyEncoded);
    if (!core::isLowerHex(token, 32))
        throw invalid;
    return LanInvitation(*address, port, fingerprint, token);
}

QString LanInvitation::encode() const
{
    QString host = addressText(m_address);
    // Brackets keep the address's colons apart from the one before the port; writtenHost strips
    // them again.
    if (m_address.protocol() == QAbstractSocket::IPv6Protocol)
        host = u'[' + host + u']';
    return QStringLiteral("quelto://%1:%2/v1/%3#%4").arg(host).arg(m_port).arg(m_fingerprint, m_token);
}

LanInvitation LanInvitation::issue(const QHostAddress &address, int port, const QString &fingerprint)
{
    // 16 random bytes become 32 hex digits, the length parse demands.
    const QString token = QString::fromLatin1(core::secureRandom(16).toHex());
    return LanInvitation(address, port, fingerprint, token);
}

LanInvitation LanInvitation::loopback(int port, const QString &fingerprint, const QString &token)
{
    if (!isPort(port) || !core::isLowerHex(fingerprint, 64) || !core::isLowerHex(token, 32))
        throw FormatError("Invalid session identity");
    return LanInvitation(QHostAddress(QHostAddress::LocalHost), port, fingerprint, token);
}

// Fingerprint and token carry over, so the same host is still pinned when it is reached through
// another address or a local port.
LanInvitation LanInvitation::at(const QHostAddress &address, int port) const
{
    if (!isPort(port))
        throw ArgumentError(QStringLiteral("port"), QStringLiteral("Invalid port"), port);
    return LanInvitation(address, port, m_fingerprint, m_token);
}

LanInvitation LanInvitation::throughLocalPort(int port) const
{
    return at(QHostAddress(QHostAddress::LocalHost), port);
}

} // namespace quelto
