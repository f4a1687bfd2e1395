#pragma once

#include "pairing-service/client_address.h"
#include "pairing-service/cluster_link.h"
#include "pairing-service/connection.h"
#include "pairing-service/metrics.h"
#include "pairing-service/room_registry.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace quelto::pairing {

// Instances that share a store of rooms: a guest meets its host whichever instance each reached.
struct ClusterConfig {
    QHostAddress store;
    quint16 storePort = 6379;
    QHostAddress linkAddress;  // where the other instances reach this one (a literal address)
    quint16 linkPort = 0;
    QByteArray key;            // shared by the instances; proves a link comes from one of them
};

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
    int messageMillis = 30000;     // a message must be complete this long after it began
    TrustedProxies trustedProxies; // whose X-Real-IP / X-Forwarded-For names the client
    std::optional<ClusterConfig> cluster; // none: this instance alone, its rooms in memory
};

class Service : public QObject {
    Q_OBJECT
public:
    explicit Service(ServiceConfig config);
    // Empty when listening; otherwise where it could not and what the system said.
    QString listen();
    quint16 port() const;
    quint16 clusterPort() const;
    const QByteArray &clusterKey() const { return m_config.cluster->key; }
    int rooms() const { return int(m_hosts.size()); }

    const ServiceConfig &config() const { return m_config; }
    // The request is in: counts the connection under its client's address (the one a trusted
    // proxy names) against the per-address limit; false when the limit refuses it.
    bool admit(Connection *connection, const QHostAddress &client);
    void opened(Connection *connection);
    void closed(Connection *connection);
    // The connection's client ended: its room is free and the other end is finished.
    void left(Connection *connection);
    void forward(Connection *from, bool binary, const QByteArray &payload);
    // Another instance has a guest for `room`: "paired" when a host waits here for one.
    QByteArray pairRemote(ClusterLink *link, const QByteArray &room);
    // The client at the other end of a link has left (the link says so, or it is gone).
    void linkEnded(ClusterLink *link);
    void linkClosed(ClusterLink *link);
    Figures figures() const;
    // Stops accepting, ends every connection so that its client sees the end, and calls `done`
    // once all are gone (or after a short limit).
    void stop(std::function<void()> done);

private:
    bool authorized(const QByteArray &header) const;
    void pairLocal(Connection *guest, Connection *host);
    void seekHost(Connection *guest);
    void hostClaimed(Connection *host, RoomRegistry::Claim claim);
    void releaseRoom(const QByteArray &room);
    void refuse(Connection *connection, const QByteArray &word);
    void stopped();
    void accept(qintptr descriptor);
    class Listener;

    ServiceConfig m_config;
    std::unique_ptr<QTcpServer> m_server;
    QHash<QByteArray, Connection *> m_hosts;
    // The guest of each paired room whose host is here: a client here, or a link to the
    // instance where the guest is.
    QHash<QByteArray, Relay *> m_guests;
    // Hosts whose room is being claimed in the store: taken, they wait in m_hosts.
    QHash<QByteArray, Connection *> m_claiming;
    // Guests here whose host is at another instance, with the link to it.
    QHash<Connection *, QPointer<ClusterLink>> m_joined;
    QSet<ClusterLink *> m_links;
    std::unique_ptr<QTcpServer> m_clusterServer;
    std::unique_ptr<RoomRegistry> m_registry;
    QHash<QByteArray, int> m_perAddress;
    QSet<Connection *> m_connections;
    Figures m_counts;  // the counters; gauges are read off the rooms
    std::function<void()> m_onStopped;
};

} // namespace quelto::pairing
