#pragma once

#include "pairing-service/relay.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>

namespace quelto::pairing {

class Service;

// A pairing whose host and guest reached different instances: one TCP connection between the
// two instances carries it, with the same back-pressure as a client's connection (reading stops
// while the other side's queue is full) and the same order (every message before the end).
//
// Records: a type byte, a 4-byte big-endian length, the payload. The accepting instance opens
// with 'h' (a fresh 32-byte challenge); the joining one answers 'a' (HMAC-SHA256 of the
// challenge under the cluster's shared key) and 'p' (the room); the accepting one answers 'r'
// ("paired", "offline" or "busy"). Then 't' and 'b' carry text and binary messages, 'k' says
// that the client at that end is reading, and 'e' ends the pairing after everything before it.
class ClusterLink : public Relay {
public:
    enum class Side { joining, accepting };

    // The joining side: the guest is here; `answered` gets the accepting side's word (or
    // "offline" when the link fails first).
    static ClusterLink *join(Service *service, const QHostAddress &address, quint16 port, const QByteArray &room,
                             std::function<void(ClusterLink *, const QByteArray &word)> answered);
    // The accepting side: an instance with a guest for one of our hosts has connected.
    static ClusterLink *accept(Service *service, QTcpSocket *socket);
    ~ClusterLink() override;

    Side side() const { return m_side; }
    const QByteArray &room() const { return m_room; }
    void setPeer(Relay *peer) { m_peer = peer; }
    Relay *peer() const { return m_peer; }

    void sendMessage(bool binary, const QByteArray &payload) override;
    bool backlogged() const override;
    void pump() override;
    void heard() override;
    void finish() override;
    // Ends at once (the service stops, or something went wrong).
    void close();

private:
    ClusterLink(Service *service, QTcpSocket *socket, Side side);
    void sendRecord(char type, const QByteArray &payload);
    bool readRecord();
    bool handshake(char type, const QByteArray &payload);
    void answer(const QByteArray &word);
    void endAfterFlush();

    Service *m_service;
    QTcpSocket *m_socket;
    const Side m_side;
    QByteArray m_room;
    QByteArray m_challenge;
    bool m_authenticated = false;
    bool m_relaying = false;
    bool m_closing = false;
    bool m_closed = false;
    bool m_draining = false;
    QByteArray m_buffer;
    QPointer<Relay> m_peer;
    std::function<void(ClusterLink *, const QByteArray &)> m_answered;
    QTimer m_handshakeTimer;
    QElapsedTimer m_lastKeepalive;
};

} // namespace quelto::pairing
