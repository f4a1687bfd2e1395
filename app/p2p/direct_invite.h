#pragma once

#include "lan/invitation.h"
#include "p2p/ticket.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <functional>
#include <optional>

namespace quelto {

inline constexpr int kMaxDirectPaths = 8;

// What a host hands out when no pairing service is used: its loopback invitation, up to eight
// direct paths and optionally a WebRTC offer. Text form "QL4-".
class DirectInvite {
public:
    DirectInvite(LanInvitation base, QList<LanInvitation> paths, std::optional<PeerOffer> offer)
        : m_base(std::move(base)), m_paths(std::move(paths)), m_offer(std::move(offer)) {}

    static DirectInvite parse(const QString &text);
    QString encode() const;

    // Whether an address may be offered to a guest as a direct path.
    static bool canAdvertise(const QHostAddress &address);

    // The machine's interfaces, each with its addresses, in the order the system gives them.
    using InterfaceLister = std::function<QList<QList<QHostAddress>>()>;
    static QList<QList<QHostAddress>> systemInterfaces();
    // At most 8 advertisable addresses, IPv4 and IPv6 interleaved, IPv4 first.
    static QCoro::Task<QList<QHostAddress>> interfaceAddresses(InterfaceLister lister = systemInterfaces);

    const LanInvitation &base() const { return m_base; }
    const QList<LanInvitation> &paths() const { return m_paths; }
    const std::optional<PeerOffer> &offer() const { return m_offer; }

private:
    LanInvitation m_base;
    QList<LanInvitation> m_paths;
    std::optional<PeerOffer> m_offer;
};

} // namespace quelto
