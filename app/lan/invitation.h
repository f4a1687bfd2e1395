#pragma once

#include <QHostAddress>
#include <QString>

namespace quelto {

// One TLS endpoint of a host, the fingerprint the guest pins and the one-time session token.
class LanInvitation {
public:
    static LanInvitation parse(const QString &text);
    // A fresh random token; the port is what a bound server reports.
    static LanInvitation issue(const QHostAddress &address, int port, const QString &fingerprint);
    static LanInvitation loopback(int port, const QString &fingerprint, const QString &token);

    QString encode() const;
    LanInvitation at(const QHostAddress &address, int port) const;
    LanInvitation throughLocalPort(int port) const;

    const QHostAddress &address() const { return m_address; }
    int port() const { return m_port; }
    const QString &fingerprint() const { return m_fingerprint; }
    const QString &token() const { return m_token; }

    bool operator==(const LanInvitation &other) const
    {
        return m_address == other.m_address && m_port == other.m_port && m_fingerprint == other.m_fingerprint
            && m_token == other.m_token;
    }

private:
    LanInvitation(QHostAddress address, int port, QString fingerprint, QString token)
        : m_address(std::move(address)), m_port(port), m_fingerprint(std::move(fingerprint)), m_token(std::move(token)) {}

    QHostAddress m_address;
    int m_port;
    QString m_fingerprint;
    QString m_token;
};

// An IPv4 dotted quad or an IPv6 literal (no brackets, no zone); host names are refused.
std::optional<QHostAddress> parseIpLiteral(const QString &text);

// The host of `scheme://host:port/...` exactly as written (brackets removed).
QString writtenHost(const QString &uri);

// The platform's standard numeric form: 192.168.1.20, 2001:db8::20.
QString addressText(const QHostAddress &address);

// Whether `text` is a valid TCP port (1 to 65535) written in decimal digits.
bool isPort(int port);

} // namespace quelto
