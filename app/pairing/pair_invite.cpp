/*
 * Checks pairing-service addresses, reads and writes connection codes and invitation links, and
 * derives from a code the strings used for pairing. Text arriving as a code or link ends in parse,
 * which stores the code in normalized form; a service address read from a link also goes through
 * serviceAddress. The room, token and proof come from one keyed hash and differ in the purpose
 * text, so two ends holding the same code reach equal values by themselves. Those derivations hash
 * the stored code as it stands, so it must already be normalized.
 */
#include "pairing/pair_invite.h"

#include "core/errors.h"
#include "core/text.h"
#include "lan/invitation.h"

#include <QMessageAuthenticationCode>
#include <QRegularExpression>

namespace quelto {

QUrl serviceAddress(const QString &text)
{
    const QString trimmed = text.trimmed();
    QUrl url(trimmed, QUrl::StrictMode);
    // An empty text is a URI without a host, not a malformed one.
    if (trimmed.isEmpty())
        throw FormatError(kServiceAddressError);
    if (!url.isValid())
        throw FormatError("Invalid service address URI: " + url.errorString().toStdString());
    const FormatError refused(kServiceAddressError);
    const QString path = url.path(QUrl::FullyEncoded);
    if (url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()
        || !(path.isEmpty() || path == QLatin1String("/")))
        throw refused;
    const QString scheme = url.scheme().toLower();
    // A host written as numbers must be a plain dotted quad: forms such as "010.0.0.1" or
    // "127.1" would be read as another address than the one written.
    static const QRegularExpression numeric(QStringLiteral("^(0x[0-9a-f]*|[0-9]+)(\\.(0x[0-9a-f]*|[0-9]+))*\\.?$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QString written = writtenHost(trimmed);
    if (numeric.match(written).hasMatch() && !parseIpLiteral(written))
        throw refused;
    if (scheme == QLatin1String("http")) {
        // Only a loopback IP literal as written counts (127.0.0.0/8 or ::1); the name localhost
        // and IPv4-mapped forms do not.
        const auto address = parseIpLiteral(written);
        const bool loopback = address
            && ((address->protocol() == QAbstractSocket::IPv4Protocol && address->isLoopback())
                || *address == QHostAddress(QHostAddress::LocalHostIPv6));
        if (!loopback)
            throw refused;
    } else if (scheme != QLatin1String("https")) {
        throw refused;
    }
    // A lone "/" passed the check above; dropping it makes both spellings of an address yield the
    // same text in links.
    url.setPath(QString());
    return url;
}

QString serviceAddressText(const QUrl &address)
{
    return address.toString(QUrl::FullyEncoded);
}

QString PairInvite::normalize(const QString &text)
{
    // Every Unicode blank counts: a full-width space from a Chinese input method or a no-break
    // space from a chat program separates groups like an ASCII one.
    static const QRegularExpression separators(QStringLiteral("[\\s-]"), QRegularExpression::UseUnicodePropertiesOption);
    // For example "abcd-efgh 2345 6789" becomes "ABCDEFGH23456789". Characters outside the
    // alphabet stay in, so isCode still has to judge the result.
    return text.toUpper().remove(separators);
}

bool PairInvite::isCode(const QString &text)
{
    static const QRegularExpression code(QStringLiteral("^[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{16}$"));
    // The limit of 48 applies to the raw text, which leaves room for separators around the 16
    // symbols but stops long input before it is normalized.
    return text.size() <= 48 && code.match(normalize(text)).hasMatch();
}

PairInvite PairInvite::issue(const QUrl &via)
{
    const QByteArray random = core::secureRandom(16);
    QString code;
    // The alphabet has 32 symbols, so the low five bits of a byte pick one without favouring any:
    // 0xE3 & 31 is 3, which gives '5'. Another alphabet length would need another mapping.
    for (char byte : random)
        code.append(QLatin1Char(kCodeAlphabet[static_cast<unsigned char>(byte) & 31]));
    return PairInvite(via, code);
}

PairInvite PairInvite::parse(const QString &text, const std::optional<QUrl> &via)
{
    // A bare code does not say where it is valid. Without `via` it falls through and is refused as
    // a link.
    if (isCode(text) && via)
        return PairInvite(*via, normalize(text));
    const FormatError invalid("Invalid invitation");
    if (!text.startsWith(QLatin1String("quelto://join/")) || text.size() > 1024)
        throw invalid;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        throw FormatError("Invalid invitation URI: " + url.errorString().toStdString());
    const QString query = url.query(QUrl::FullyEncoded);
    // "join" is the host of this URI, so the path is just "/". One query parameter is allowed, and
    // the fragment may hold the code with separators.
    if (url.path(QUrl::FullyEncoded) != QLatin1String("/") || !url.hasQuery() || query.contains(u'&')
        || !url.hasFragment() || !isCode(url.fragment(QUrl::FullyDecoded)))
        throw invalid;
    // Stays empty when the parameter is not "via"; serviceAddress then throws.
    QString value;
    const qsizetype equals = query.indexOf(u'=');
    if (equals >= 0 && query.left(equals) == QLatin1String("via")) {
        QString encoded = query.mid(equals + 1);
        // Plus signs become spaces before percent decoding, so an encoded "%2B" still comes out as
        // a real plus.
        encoded.replace(u'+', u' ');
        value = QUrl::fromPercentEncoding(encoded.toUtf8());
    }
    return PairInvite(serviceAddress(value), normalize(url.fragment(QUrl::FullyDecoded)));
}

QString PairInvite::displayCode() const
{
    return QStringList{m_code.mid(0, 4), m_code.mid(4, 4), m_code.mid(8, 4), m_code.mid(12, 4)}.join(u'-');
}

QString PairInvite::link() const
{
    QString via = QString::fromLatin1(QUrl::toPercentEncoding(serviceAddressText(m_via), QByteArray(), " "));
    via.replace(QLatin1String("%20"), QLatin1String("+"));
    return QStringLiteral("quelto://join/?via=") + via + u'#' + m_code;
}

QString PairInvite::_derive(const QString &purpose) const
{
    // HMAC-SHA256 with the code as key. Label and purpose are fed in one after the other with
    // nothing between them, so a new purpose must not be able to equal an existing one with its
    // suffix. The result is 64 hex digits; room and token keep the first 32.
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, m_code.toLatin1());
    mac.addData(QByteArray(kPairDomainLabel));
    mac.addData(purpose.toUtf8());
    return QString::fromLatin1(mac.result().toHex());
}

QString PairInvite::room() const
{
    return _derive(QLatin1String(kRoomPurpose)).left(32);
}

QString PairInvite::token() const
{
    return _derive(QLatin1String(kTokenPurpose)).left(32);
}

QString PairInvite::proof(const QString &fingerprint) const
{
    // Ties the certificate fingerprint to the code: the guest computes the same value from its own
    // code and compares.
    return _derive(QLatin1String(kProofPurpose) + fingerprint);
}

} // namespace quelto
