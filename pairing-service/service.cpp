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
    if (m_server->listen(m_config.address, m_config.port))
        return {};
    // "The address is protected" for a port below 1024 without the right to it, and so on.
    return m_server->errorString();
}

quint16 Service::port() const
{
    return m_server ? m_server->serverPort() : 0;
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
        if (m_hosts.contains(connection->room)) {
            refuse(connection, "busy");
            return;
        }
        if (m_hosts.size() >= m_config.capacity) {
            refuse(connection, "full");
            return;
        }
        m_hosts.insert(connection->room, connection);
        connection->sendText("waiting");
        return;
    }
    Connection *host = m_hosts.value(connection->room);
    if (!host) {
        refuse(connection, "offline");
        return;
    }
    if (m_guests.contains(connection->room)) {
        refuse(connection, "busy");
        return;
    }
    m_guests.insert(connection->room, connection);
    host->setPeer(connection);
    connection->setPeer(host);
    host->sendText("paired");
    connection->sendText("paired");
}

void Service::forward(Connection *from, bool binary, const QByteArray &payload)
{
    Connection *to = from->role == Connection::Role::host ? m_guests.value(from->room) : m_hosts.value(from->room);
    if (!to || (from->role == Connection::Role::guest && m_guests.value(from->room) != from)
        || (from->role == Connection::Role::host && m_hosts.value(from->room) != from))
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
    Connection *other = nullptr;
    if (connection->role == Connection::Role::host && m_hosts.value(connection->room) == connection) {
        m_hosts.remove(connection->room);
        other = m_guests.take(connection->room);
    } else if (connection->role == Connection::Role::guest && m_guests.value(connection->room) == connection) {
        m_guests.remove(connection->room);
        other = m_hosts.take(connection->room);
    }
    // When one end leaves, the other gets what is queued for it and then its end; the room is
    // free again at once.
    if (other)
        other->finish();
}

} // namespace quelto::pairing
