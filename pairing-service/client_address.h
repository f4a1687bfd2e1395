#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <optional>

namespace quelto::pairing {

// What the per-address limit counts as one client: an IPv4 address, or the /64 of an IPv6 one.
QByteArray clientKey(const QHostAddress &address);

// Proxies whose word on the client's address is taken (nginx in front of the service): single
// addresses or subnets ("127.0.0.1", "10.0.0.0/8", "::1").
class TrustedProxies {
public:
    // False when an entry is no address or subnet.
    bool add(const QString &entry);
    bool contains(const QHostAddress &address) const;
    bool isEmpty() const { return m_subnets.isEmpty(); }

private:
    QList<QPair<QHostAddress, int>> m_subnets;
};

// The client's own address as a trusted proxy gives it: X-Real-IP, else the last address of
// X-Forwarded-For (the one the proxy itself added; those before it are the client's word).
// None when neither holds an address.
std::optional<QHostAddress> forwardedClient(const QByteArray &realIp, const QByteArray &forwardedFor);

} // namespace quelto::pairing
