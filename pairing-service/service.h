#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <optional>

namespace quelto::pairing {

struct ServiceConfig {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0;
    std::optional<QSslConfiguration> tls;
    int capacity = 10000;          // rooms at once
    int perAddress = 64;           // connections at once from one address (an IPv6 /64 is one)
    QList<QByteArray> hostKeys;    // empty: hosts need no key
    qint64 maxMessageBytes = 1024 * 1024;
    qint64 sendBacklog = 4 * 1024 * 1024; // pause the other end's reading above this
    int handshakeMillis = 10000;   // from TCP accept to the WebSocket upgrade, TLS included
    int pingMillis = 30000;        // a quiet open connection is pinged after this
    int idleMillis = 90000;        // and closed when nothing at all came for this long
    int messageMillis = 30000;       // a message must be complete this long after it began
};

// What the per-address limit counts as one client: an IPv4 address, or the /64 of an IPv6 one.
QByteArray clientKey(const QHostAddress &address);

class Service;

// One WebSocket connection, spoken by hand so that reading can pause while the other end of
// a pairing cannot keep up.
class Connection : public QObject {
    Q_OBJECT
public:
    enum class Role { none, host, guest };

    // `client`: what the per-address limit counted this connection as.
    Connection(Service *service, QTcpSocket *socket, QByteArray client);
    ~Connection() override;

    void sendText(const QByteArray &text);
    void sendMessage(bool binary, const QByteArray &payload);
    // Sends a word and closes once it is written.
    void refuse(const QByteArray &word);
    void close();
    // The other end has left: deliver what is queued for this one, send a close frame and end,
    // within a short limit so that a client that stopped reading cannot hold the connection.
    void finish();
    void setPeer(Connection *peer);
    bool backlogged() const;
    void pump();

    const QByteArray clientKey;
    Role role = Role::none;
    QByteArray room;
    QByteArray authorization;

private:
    bool handshake();
    bool readFrame();
    void sendFrame(quint8 opcode, const QByteArray &payload);
    void httpError(const char *status);
    // Whether reading waits for a queue to drain (ours, or the other end's).
    bool paused() const;
    void watchMessage();
    void checkLiveness();
    // Ends the connection once what is queued has gone, or at the flush limit.
    void endAfterFlush();

    Service *m_service;
    QTcpSocket *m_socket;
    QByteArray m_buffer;
    bool m_open = false;
    bool m_closing = false;
    // The client has gone: read what it sent before it left, whatever the other end's queue.
    bool m_draining = false;
    bool m_closed = false;
    QPointer<Connection> m_peer;
    QByteArray m_fragments;
    int m_fragmentOpcode = 0;
    QTimer m_handshakeTimer;
    QTimer m_messageTimer;
    QTimer m_livenessTimer;
    QElapsedTimer m_heard;  // since the client last sent anything
};

class Service : public QObject {
    Q_OBJECT
public:
    explicit Service(ServiceConfig config);
    bool listen();
    quint16 port() const;
    int rooms() const { return int(m_hosts.size()); }

    const ServiceConfig &config() const { return m_config; }
    void opened(Connection *connection);
    void closed(Connection *connection);
    // The connection's client ended: its room is free and the other end is finished.
    void left(Connection *connection);
    void forward(Connection *from, bool binary, const QByteArray &payload);

private:
    bool authorized(const QByteArray &header) const;
    void accept(qintptr descriptor);
    class Listener;

    ServiceConfig m_config;
    std::unique_ptr<QTcpServer> m_server;
    QHash<QByteArray, Connection *> m_hosts;
    QHash<QByteArray, Connection *> m_guests;
    QHash<QByteArray, int> m_perAddress;
};

} // namespace quelto::pairing
