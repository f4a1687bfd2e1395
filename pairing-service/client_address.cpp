/*
 * Turns socket addresses and proxy header text into forms that can be counted and compared. Single
 * addresses given as text go through one parser, which unwraps IPv4-mapped IPv6, and a peer is
 * unwrapped the same way before it is matched against the proxy list. Reading the forwarded
 * headers does not consult that list, so the caller must decide first whether the sender's word
 * counts.
 */
#include "pairing-service/client_address.h"

namespace quelto::pairing {

QByteArray clientKey(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4).toString().toLatin1();
    // One user has a whole /64: counting its addresses one by one would count nothing.
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    // The first 8 of 16 bytes are the /64 prefix: 2001:db8:1:2::5 gives "20010db800010002::/64",
    // as does every neighbour in that network.
    return QByteArray(reinterpret_cast<const char *>(v6.c), 8).toHex() + "::/64";
}

namespace {

// An IPv4-mapped IPv6 address is the IPv4 address it maps.
QHostAddress plain(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : address;
}

std::optional<QHostAddress> parseAddress(QByteArray text)
{
    text = text.trimmed();
    // "[::1]" as some proxies write IPv6 addresses.
    if (text.startsWith('[') && text.endsWith(']'))
        text = text.mid(1, text.size() - 2);
    QHostAddress address;
    // An address with a scope, such as fe80::1%eth0, is refused.
    if (text.isEmpty() || !address.setAddress(QString::fromLatin1(text)) || !address.scopeId().isEmpty())
        return std::nullopt;
    return plain(address);
}

} // namespace

bool TrustedProxies::add(const QString &entry)
{
    const QString text = entry.trimmed();
    if (text.contains(u'/')) {
        const auto subnet = QHostAddress::parseSubnet(text);
        if (subnet.first.isNull())
            return false;
        m_subnets.append(subnet);
        return true;
    }
    const auto address = parseAddress(text.toLatin1());
    if (!address)
        return false;
    // A full-length prefix makes a single address match only itself.
    m_subnets.append({*address, address->protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128});
    return true;
}

bool TrustedProxies::contains(const QHostAddress &address) const
{
    const QHostAddress peer = plain(address);
    for (const auto &subnet : m_subnets)
        if (peer.isInSubnet(subnet))
            return true;
    return false;
}

std::optional<QHostAddress> forwardedClient(const QByteArray &realIp, const QByteArray &forwardedFor)
{
    if (const auto address = parseAddress(realIp))
        return address;
    if (forwardedFor.isEmpty())
        return std::nullopt;
    return parseAddress(forwardedFor.split(',').last());
}

} // namespace quelto::pairing
