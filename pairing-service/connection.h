#pragma once

#include "pairing-service/relay.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace quelto::pairing {

class Service;

// One WebSocket connection, spoken by hand so that reading can pause while the other end of
// a pairing cannot keep up.
class Connection : public Relay {
public:
    enum class Role { none, host, guest };

    // `client`: what the per-address limit counted this connection as; empty for a connection
    // from a trusted proxy, counted once its request names the client.
    Connection(Service *service, QTcpSocket *socket, QByteArray client);
    ~Connection() override;

    void sendText(const QByteArray &text);
    void sendMessage(bool binary, const QByteArray &payload) override;
    // Sends a word and closes once it is written.
    void refuse(const QByteArray &word);
    void close();
    // The service stops: a connection open as WebSocket gets a close frame ("going away"),
    // others end at once.
    void goAway();
    // The other end has left: deliver what is queued for this one, send a close frame and end,
    // within a short limit so that a client that stopped reading cannot hold the connection.
    void finish() override;
    void setPeer(Relay *peer);
    bool backlogged() const override;
    void pump() override;
    void heard() override { m_heard.restart(); }

    QByteArray clientKey;
    const QHostAddress peerAddress;
    Role role = Role::none;
    QByteArray room;
    QByteArray authorization;

private:
    bool handshake();
    bool readFrame();
    void sendFrame(quint8 opcode, const QByteArray &payload);
    void write(const QByteArray &bytes);
    void httpError(const char *status);
    // Whether reading waits for a queue to drain (ours, or the other end's).
    bool paused() const;
    void watchMessage();
    void checkLiveness();
    // Ends the connection once what is queued has gone, or at the flush limit.
    void endAfterFlush();

    Service *m_service;
    QTcpSocket *m_socket;
    const bool m_direct;  // plain TCP: small writes skip the socket's queue
    QByteArray m_buffer;
    bool m_open = false;
    bool m_closing = false;
    // The client has gone: read what it sent before it left, whatever the other end's queue.
    bool m_draining = false;
    bool m_closed = false;
    QPointer<Relay> m_peer;
    QByteArray m_fragments;
    int m_fragmentOpcode = 0;
    QTimer m_handshakeTimer;
    QTimer m_messageTimer;
    QTimer m_livenessTimer;
    QElapsedTimer m_heard;  // since the client last sent anything
};

} // namespace quelto::pairing
