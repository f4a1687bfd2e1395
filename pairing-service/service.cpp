#include "pairing-service/service.h"

#include <QCryptographicHash>
#include <QSslSocket>

#include <openssl/crypto.h>
#include <unistd.h>

namespace quelto::pairing {

// Takes connections at TCP accept, so the per-address limit and the handshake limit hold for
// connections that never finish (or never start) TLS.
class Service::Listener : public QTcpServer {
public:
    explicit Listener(Service *service) : m_service(service) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_service->accept(descriptor); }

private:
    Service *m_service;
};

Service::Service(ServiceConfig config) : m_config(std::move(config)) {}

QString Service::listen()
{
    m_server = std::make_unique<Listener>(this);
    // "The address is protected" for a port below 1024 without the right to it, and so on.
    const auto where = [](const QHostAddress &address, quint16 port, const QString &why) {
        return QStringLiteral("on %1 port %2: %3").arg(address.toString()).arg(port).arg(why);
    };
    if (!m_server->listen(m_config.address, m_config.port))
        return where(m_config.address, m_config.port, m_server->errorString());
    if (!m_config.cluster)
        return {};
    const ClusterConfig &cluster = *m_config.cluster;
    m_clusterServer = std::make_unique<QTcpServer>();
    if (!m_clusterServer->listen(cluster.linkAddress, cluster.linkPort))
        return QStringLiteral("for the cluster ")
               + where(cluster.linkAddress, cluster.linkPort, m_clusterServer->errorString());
    connect(m_clusterServer.get(), &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_clusterServer->nextPendingConnection())
            m_links.insert(ClusterLink::accept(this, socket));
    });
    m_registry = std::make_unique<RoomRegistry>(cluster.store, cluster.storePort, cluster.linkAddress,
                                                m_clusterServer->serverPort());
    m_registry->setHeldRooms([this] { return m_hosts.keys(); });
    return {};
}

quint16 Service::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

quint16 Service::clusterPort() const
{
    return m_clusterServer ? m_clusterServer->serverPort() : 0;
}

void Service::accept(qintptr descriptor)
{
    QTcpSocket *socket = nullptr;
    QSslSocket *tls = nullptr;
    if (m_config.tls) {
        tls = new QSslSocket;
        tls->setSslConfiguration(*m_config.tls);
        socket = tls;
    } else {
        socket = new QTcpSocket;
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    // Relayed messages go on at once, not behind the acknowledgement of the one before.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A trusted proxy's connections are counted once their request names the client.
    QByteArray key;
    if (!m_config.trustedProxies.contains(socket->peerAddress())) {
        key = clientKey(socket->peerAddress());
        int &count = m_perAddress[key];
        if (count >= m_config.perAddress) {
            ++m_counts.refusedPerAddress;
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++count;
    }
    m_connections.insert(new Connection(this, socket, key));
    if (tls)
        tls->startServerEncryption();
}

bool Service::admit(Connection *connection, const QHostAddress &client)
{
    if (!connection->clientKey.isEmpty())
        return true;
    const QByteArray key = clientKey(client);
    int &count = m_perAddress[key];
    if (count >= m_config.perAddress) {
        if (count == 0)
            m_perAddress.remove(key);
        ++m_counts.refusedPerAddress;
        return false;
    }
    ++count;
    connection->clientKey = key;
    return true;
}

bool Service::authorized(const QByteArray &header) const
{
    if (m_config.hostKeys.isEmpty())
        return true;
    if (!header.startsWith("Bearer "))
        return false;
    // Compare digests of equal length in constant time, so neither timing nor length leaks a key.
    const QByteArray presented = QCryptographicHash::hash(header.mid(7), QCryptographicHash::Sha256);
    bool match = false;
    for (const QByteArray &key : m_config.hostKeys) {
        const QByteArray expected = QCryptographicHash::hash(key, QCryptographicHash::Sha256);
        match |= CRYPTO_memcmp(presented.constData(), expected.constData(), size_t(presented.size())) == 0;
    }
    return match;
}

void Service::opened(Connection *connection)
{
    if (connection->role == Connection::Role::host) {
        if (!authorized(connection->authorization)) {
            refuse(connection, "unauthorized");
            return;
        }
        if (m_hosts.contains(connection->room) || m_claiming.contains(connection->room)) {
            refuse(connection, "busy");
            return;
        }
        if (m_hosts.size() + m_claiming.size() >= m_config.capacity) {
            refuse(connection, "full");
            return;
        }
        if (!m_registry) {
            hostClaimed(connection, RoomRegistry::Claim::taken);
            return;
        }
        m_claiming.insert(connection->room, connection);
        QPointer<Connection> host(connection);
        const QByteArray room = connection->room;
        m_registry->claim(room, [this, host, room](RoomRegistry::Claim claim) {
            if (!host || m_claiming.value(room) != host) {
                // The host left while its room was being claimed: nobody waits in it.
                if (claim == RoomRegistry::Claim::taken)
                    m_registry->release(room);
                return;
            }
            m_claiming.remove(room);
            hostClaimed(host, claim);
        });
        return;
    }
    if (Connection *host = m_hosts.value(connection->room)) {
        pairLocal(connection, host);
        return;
    }
    if (!m_registry || m_claiming.contains(connection->room)) {
        refuse(connection, "offline");
        return;
    }
    seekHost(connection);
}

void Service::hostClaimed(Connection *host, RoomRegistry::Claim claim)
{
    if (claim == RoomRegistry::Claim::held) {
        refuse(host, "busy");
        return;
    }
    // Taken, or the store cannot be reached now: the host waits here either way, and its room
    // is claimed again at the registry's next renewal.
    m_hosts.insert(host->room, host);
    host->sendText("waiting");
}

void Service::pairLocal(Connection *guest, Connection *host)
{
    if (m_guests.contains(guest->room)) {
        refuse(guest, "busy");
        return;
    }
    m_guests.insert(guest->room, guest);
    host->setPeer(guest);
    guest->setPeer(host);
    host->sendText("paired");
    guest->sendText("paired");
}

// The host is not here: the store says which instance has it, and a link to that instance
// carries the pairing.
void Service::seekHost(Connection *connection)
{
    QPointer<Connection> guest(connection);
    const QByteArray room = connection->room;
    m_registry->lookup(room, [this, guest, room](std::optional<RoomRegistry::Location> where, bool) {
        if (!guest || m_joined.contains(guest) || m_guests.value(room) == guest.data())
            return;
        // The host may have come here meanwhile.
        if (Connection *host = m_hosts.value(room)) {
            pairLocal(guest, host);
            return;
        }
        if (!where || where->instance == m_registry->instance()) {
            refuse(guest, "offline");
            return;
        }
        m_joined.insert(guest, nullptr);
        ClusterLink *link = ClusterLink::join(this, where->address, where->port, room,
                                              [this, guest](ClusterLink *link, const QByteArray &word) {
            if (!guest) {
                // The guest left before the host's instance answered.
                if (word == "paired")
                    link->finish();
                return;
            }
            if (word != "paired") {
                m_joined.remove(guest);
                refuse(guest, word);
                return;
            }
            m_joined.insert(guest, link);
            link->setPeer(guest);
            guest->setPeer(link);
            guest->sendText("paired");
        });
        m_links.insert(link);
    });
}

QByteArray Service::pairRemote(ClusterLink *link, const QByteArray &room)
{
    // Refusals are counted where the guest is.
    Connection *host = m_hosts.value(room);
    if (!host)
        return "offline";
    if (m_guests.contains(room))
        return "busy";
    m_guests.insert(room, link);
    host->setPeer(link);
    link->setPeer(host);
    host->sendText("paired");
    return "paired";
}

void Service::linkEnded(ClusterLink *link)
{
    if (link->side() == ClusterLink::Side::accepting) {
        if (m_guests.value(link->room()) != link)
            return;
        m_guests.remove(link->room());
        Connection *host = m_hosts.take(link->room());
        releaseRoom(link->room());
        if (host)
            host->finish();
        return;
    }
    auto *guest = static_cast<Connection *>(link->peer());
    if (guest && m_joined.value(guest) == link) {
        m_joined.remove(guest);
        guest->finish();
    }
}

void Service::linkClosed(ClusterLink *link)
{
    linkEnded(link);
    m_links.remove(link);
}

void Service::releaseRoom(const QByteArray &room)
{
    if (m_registry)
        m_registry->release(room);
}

void Service::forward(Connection *from, bool binary, const QByteArray &payload)
{
    Relay *to = nullptr;
    if (from->role == Connection::Role::host) {
        if (m_hosts.value(from->room) == from)
            to = m_guests.value(from->room);
    } else if (m_guests.value(from->room) == from) {
        to = m_hosts.value(from->room);
    } else if (ClusterLink *link = m_joined.value(from)) {
        to = link;
    }
    if (!to)
        return; // nothing is forwarded before the pairing
    (from->role == Connection::Role::host ? m_counts.relayedHostToGuest : m_counts.relayedGuestToHost) += payload.size();
    to->sendMessage(binary, payload);
}

void Service::refuse(Connection *connection, const QByteArray &word)
{
    if (word == "busy")
        ++m_counts.refusedBusy;
    else if (word == "full")
        ++m_counts.refusedFull;
    else if (word == "unauthorized")
        ++m_counts.refusedUnauthorized;
    else if (word == "offline")
        ++m_counts.refusedOffline;
    connection->refuse(word);
}

Figures Service::figures() const
{
    Figures figures = m_counts;
    // Every guest in the table is paired with the host of its room.
    figures.pairingsActive = m_guests.size();
    figures.roomsWaiting = m_hosts.size() - m_guests.size();
    figures.connectionsOpen = m_connections.size();
    figures.guestsForwarded = m_joined.size();
    return figures;
}

void Service::stop(std::function<void()> done)
{
    m_onStopped = std::move(done);
    if (m_server)
        m_server->close();
    // Hosts in the table would be paired by a guest that is still mid-handshake: no longer.
    m_hosts.clear();
    m_guests.clear();
    m_claiming.clear();
    m_joined.clear();
    for (ClusterLink *link : m_links.values())
        link->close();
    m_links.clear();
    const QList<Connection *> connections = m_connections.values();
    for (Connection *connection : connections)
        if (m_connections.contains(connection))
            connection->goAway();
    if (m_connections.isEmpty()) {
        stopped();
        return;
    }
    // Clients that do not read their close frame are not waited for long.
    QTimer::singleShot(3000, this, &Service::stopped);
}

void Service::stopped()
{
    if (auto done = std::exchange(m_onStopped, nullptr))
        done();
}

void Service::closed(Connection *connection)
{
    m_connections.remove(connection);
    if (!connection->clientKey.isEmpty()) {
        if (int &count = m_perAddress[connection->clientKey]; --count <= 0)
            m_perAddress.remove(connection->clientKey);
    }
    left(connection);
    if (m_onStopped && m_connections.isEmpty())
        stopped();
}

void Service::left(Connection *connection)
{
    Relay *other = nullptr;
    const QByteArray &room = connection->room;
    if (connection->role == Connection::Role::host && m_hosts.value(room) == connection) {
        m_hosts.remove(room);
        other = m_guests.take(room);
        releaseRoom(room);
    } else if (connection->role == Connection::Role::host && m_claiming.value(room) == connection) {
        m_claiming.remove(room);
    } else if (connection->role == Connection::Role::guest && m_guests.value(room) == connection) {
        m_guests.remove(room);
        other = m_hosts.take(room);
        releaseRoom(room);
    } else if (connection->role == Connection::Role::guest && m_joined.contains(connection)) {
        other = m_joined.take(connection);
    }
    // When one end leaves, the other gets what is queued for it and then its end; the room is
    // free again at once.
    if (other)
        other->finish();
}

} // namespace quelto::pairing
