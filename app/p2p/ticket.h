#pragma once

#include "lan/invitation.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <nlohmann/json.hpp>

namespace quelto {

using ordered_json = nlohmann::ordered_json;

inline constexpr qsizetype kTicketTextLimit = 32768;
inline constexpr qsizetype kTicketDataLimit = 32768;

// A byte sink that refuses to grow above the ticket data limit.
class _LimitedBytes {
public:
    void add(const char *data, qsizetype size);
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// gzip (level 6, 15-bit window, memory level 8, mtime 0, no name) of compact JSON, written as
// URL-safe base64 without padding after `prefix`.
QString _encode(const QString &prefix, const ordered_json &object);
ordered_json _decodeMap(const QString &prefix, const QString &text);
// Exactly two text entries, one of them "sdp" beginning "v=0".
QMap<QString, QString> _decode(const QString &prefix, const QString &text);

// Inflates a gzip stream into a _LimitedBytes sink, chunk by chunk.
QByteArray gunzipLimited(const QByteArray &compressed);

// The older peer-to-peer exchange: the host's loopback invitation and its WebRTC offer.
class PeerOffer {
public:
    PeerOffer(LanInvitation invitation, QString sdp) : m_invitation(std::move(invitation)), m_sdp(std::move(sdp)) {}

    static PeerOffer parse(const QString &text);
    QString receipt(const QString &answer) const;
    QString readReceipt(const QString &text) const;

    const LanInvitation &invitation() const { return m_invitation; }
    const QString &sdp() const { return m_sdp; }
    bool operator==(const PeerOffer &) const = default;

private:
    LanInvitation m_invitation;
    QString m_sdp;
};

} // namespace quelto
