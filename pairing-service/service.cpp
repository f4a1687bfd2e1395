#include "pairing-service/service.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSslSocket>
#include <QtEndian>

#include <openssl/crypto.h>
#include <unistd.h>

namespace quelto::pairing {

namespace {
constexpr qsizetype kMaxRequestBytes = 8192;
constexpr qint64 kReadBuffer = 256 * 1024;
constexpr int kFlushMillis = 5000;
const QByteArray kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
} // namespace

Connection::Connection(Service *service, QTcpSocket *socket, QByteArray client)
    : clientKey(std::move(client)), m_service(service), m_socket(socket)
{
    socket->setParent(this);
    socket->setReadBufferSize(kReadBuffer);
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        m_heard.restart();
        pump();
    });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        // What the client sent before it left is still in our buffer: pass it on first.
        m_draining = true;
        pump();
        close();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A client that closed normally is drained when it disconnects.
        if (error != QAbstractSocket::RemoteHostClosedError)
            close();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
        // A queue above the backlog that moves means the client is reading: it is there, and
        // the other end, whose reading waits for this queue, counts as heard as well. (Below
        // the backlog a write says nothing: the system takes it whether the client reads or not.)
        if (m_socket->bytesToWrite() + written > m_service->config().sendBacklog) {
            m_heard.restart();
            if (m_peer)
                m_peer->m_heard.restart();
        }
        if (m_closing && m_socket->bytesToWrite() == 0)
            m_socket->disconnectFromHost();
        // Our queue drained: the other end may read again, and so may we (our own answers,
        // pongs among them, wait behind the same queue).
        if (m_peer && !backlogged())
            m_peer->pump();
        if (!backlogged())
            pump();
    });
    const ServiceConfig &config = service->config();
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &Connection::close);
    m_handshakeTimer.start(config.handshakeMillis);
    m_messageTimer.setSingleShot(true);
    m_messageTimer.setInterval(config.messageMillis);
    connect(&m_messageTimer, &QTimer::timeout, this, &Connection::close);
    m_livenessTimer.setInterval(std::max(100, std::min(config.pingMillis, config.idleMillis) / 2));
    connect(&m_livenessTimer, &QTimer::timeout, this, &Connection::checkLiveness);
    m_heard.start();
}

Connection::~Connection() = default;

bool Connection::backlogged() const
{
    return m_socket->bytesToWrite() > m_service->config().sendBacklog;
}

void Connection::setPeer(Connection *peer)
{
    m_peer = peer;
}

bool Connection::paused() const
{
    return !m_draining && ((m_peer && m_peer->backlogged()) || backlogged());
}

// A message that began must be complete within the limit, however slowly its bytes come; time
// spent waiting for a queue of ours does not count against the client.
void Connection::watchMessage()
{
    if (!m_open || m_closing || m_closed || paused() || (m_buffer.isEmpty() && m_fragmentOpcode == 0))
        m_messageTimer.stop();
    else if (!m_messageTimer.isActive())
        m_messageTimer.start();
}

// An open connection that went quiet is pinged; one from which nothing came for the idle limit
// (a host that vanished behind a NAT) is closed and frees its room and its place. Only progress
// counts: new bytes from the client, the client reading ours, or the other end reading what
// holds this one back. Bytes it sent long ago and that wait unread behind a queue that does not
// move say nothing for it, so a client that stops reading cannot hold a pair for ever.
void Connection::checkLiveness()
{
    if (m_closing || m_closed)
        return;
    const ServiceConfig &config = m_service->config();
    if (m_heard.elapsed() >= config.idleMillis) {
        close();
        return;
    }
    if (m_heard.elapsed() >= config.pingMillis)
        sendFrame(0x9, QByteArray());
}

void Connection::pump()
{
    if (m_closing || m_closed)
        return;
    struct Watch {
        Connection *c;
        ~Watch() { c->watchMessage(); }
    } watch{this};
    for (;;) {
        // Take no more from the socket while the other end's queue is full, or our own: a
        // client that sends and never reads must not grow what we hold for it.
        if (paused())
            return;
        // Room for the largest message in one frame, and no more.
        const qint64 room = m_service->config().maxMessageBytes + 14 - m_buffer.size();
        if (room > 0 && m_socket->bytesAvailable() > 0)
            m_buffer += m_socket->read(std::min<qint64>({room, kReadBuffer, m_socket->bytesAvailable()}));
        const bool progress = m_open ? readFrame() : handshake();
        // Waiting hosts are many: keep no spare capacity between messages.
        if (m_buffer.isEmpty())
            m_buffer = QByteArray();
        if (m_closing)
            return;
        if (!progress && m_socket->bytesAvailable() == 0)
            return;
        if (!progress && (m_buffer.size() >= kMaxRequestBytes && !m_open))
            return;
    }
}

void Connection::httpError(const char *status)
{
    m_socket->write(QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    m_closing = true;
    m_socket->disconnectFromHost();
}

bool Connection::handshake()
{
    // Anything but an HTTP request (a TLS hello on the plain port, say) is refused at once.
    if (m_buffer.size() >= 4 && !m_buffer.startsWith("GET ")) {
        httpError("400 Bad Request");
        return false;
    }
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() > kMaxRequestBytes)
            httpError("431 Request Header Fields Too Large");
        return false;
    }
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    m_buffer.remove(0, end + 4);
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    static const QRegularExpression path(QStringLiteral("^/v1/(host|join)/([0-9a-f]{32})$"));
    const auto match = path.match(QString::fromLatin1(requestLine.value(1)));
    if (requestLine.size() != 3 || requestLine[0] != "GET" || !match.hasMatch()) {
        httpError("404 Not Found");
        return false;
    }
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const QByteArray key = headers.value("sec-websocket-key");
    if (headers.value("upgrade").toLower() != "websocket" || !headers.value("connection").toLower().contains("upgrade")
        || headers.value("sec-websocket-version") != "13" || key.isEmpty()) {
        httpError("400 Bad Request");
        return false;
    }
    const QByteArray accept = QCryptographicHash::hash(key + kWebSocketGuid, QCryptographicHash::Sha1).toBase64();
    m_socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                    + accept + "\r\n\r\n");
    m_open = true;
    m_handshakeTimer.stop();
    m_livenessTimer.start();
    role = match.captured(1) == QLatin1String("host") ? Role::host : Role::guest;
    room = match.captured(2).toLatin1();
    authorization = headers.value("authorization");
    m_service->opened(this);
    return true;
}

bool Connection::readFrame()
{
    const auto *b = reinterpret_cast<const uchar *>(m_buffer.constData());
    const qsizetype n = m_buffer.size();
    if (n < 2)
        return false;
    const bool fin = b[0] & 0x80;
    const quint8 opcode = b[0] & 0x0F;
    const bool masked = b[1] & 0x80;
    quint64 length = b[1] & 0x7F;
    qsizetype offset = 2;
    if (length == 126) {
        if (n < 4)
            return false;
        length = qFromBigEndian<quint16>(b + 2);
        offset = 4;
    } else if (length == 127) {
        if (n < 10)
            return false;
        length = qFromBigEndian<quint64>(b + 2);
        offset = 10;
    }
    // Clients must mask; reserved bits must be clear; messages are bounded; control frames are
    // whole and at most 125 bytes, as the protocol has them.
    const bool control = opcode & 0x8;
    if (!masked || (b[0] & 0x70) || length > quint64(m_service->config().maxMessageBytes)
        || (control && (!fin || length > 125))) {
        close();
        return false;
    }
    if (n < offset + 4 + qsizetype(length))
        return false;
    const uchar *mask = b + offset;
    QByteArray payload(qsizetype(length), Qt::Uninitialized);
    for (qsizetype i = 0; i < qsizetype(length); ++i)
        payload[i] = char(b[offset + 4 + i] ^ mask[i % 4]);
    m_buffer.remove(0, offset + 4 + qsizetype(length));

    switch (opcode) {
    case 0x9: // ping
        sendFrame(0xA, payload);
        return true;
    case 0xA: // pong
        return true;
    case 0x8: // close
        // Answered like any end: the other end is told at once, and a client that does not
        // read its answer is cut after the flush limit.
        sendFrame(0x8, payload.left(2));
        endAfterFlush();
        m_service->left(this);
        return false;
    case 0x1:
    case 0x2:
        if (m_fragmentOpcode != 0) {
            close();
            return false;
        }
        if (!fin) {
            m_fragmentOpcode = opcode;
            m_fragments = payload;
            return true;
        }
        m_messageTimer.stop();
        m_service->forward(this, opcode == 0x2, payload);
        return true;
    case 0x0:
        if (m_fragmentOpcode == 0 || m_fragments.size() + payload.size() > m_service->config().maxMessageBytes) {
            close();
            return false;
        }
        m_fragments += payload;
        if (fin) {
            const bool binary = m_fragmentOpcode == 0x2;
            m_fragmentOpcode = 0;
            m_messageTimer.stop();
            m_service->forward(this, binary, std::exchange(m_fragments, QByteArray()));
        }
        return true;
    default:
        close();
        return false;
    }
}

void Connection::sendFrame(quint8 opcode, const QByteArray &payload)
{
    if (m_closing)
        return;
    QByteArray header;
    header.append(char(0x80 | opcode));
    const qsizetype n = payload.size();
    if (n < 126) {
        header.append(char(n));
    } else if (n <= 0xFFFF) {
        header.append(char(126));
        uchar length[2];
        qToBigEndian<quint16>(quint16(n), length);
        header.append(reinterpret_cast<const char *>(length), 2);
    } else {
        header.append(char(127));
        uchar length[8];
        qToBigEndian<quint64>(quint64(n), length);
        header.append(reinterpret_cast<const char *>(length), 8);
    }
    m_socket->write(header);
    m_socket->write(payload);
}

void Connection::sendText(const QByteArray &text)
{
    sendFrame(0x1, text);
}

void Connection::sendMessage(bool binary, const QByteArray &payload)
{
    sendFrame(binary ? 0x2 : 0x1, payload);
}

void Connection::refuse(const QByteArray &word)
{
    sendText(word);
    sendFrame(0x8, QByteArray("\x03\xE8", 2));
    m_closing = true;
    if (m_socket->bytesToWrite() == 0)
        m_socket->disconnectFromHost();
}

void Connection::finish()
{
    if (m_closed || m_closing)
        return;
    m_peer = nullptr;
    sendFrame(0x8, QByteArray("\x03\xE8", 2));
    endAfterFlush();
}

void Connection::endAfterFlush()
{
    m_closing = true;
    m_livenessTimer.stop();
    m_messageTimer.stop();
    if (m_socket->bytesToWrite() == 0)
        m_socket->disconnectFromHost();
    QTimer::singleShot(kFlushMillis, this, &Connection::close);
}

void Connection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_closing = true;
    m_peer = nullptr;
    m_handshakeTimer.stop();
    m_messageTimer.stop();
    m_livenessTimer.stop();
    m_socket->disconnect(this);
    m_socket->abort();
    m_service->closed(this);
    deleteLater();
}

QByteArray clientKey(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4).toString().toLatin1();
    // One user has a whole /64: counting its addresses one by one would count nothing.
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(v6.c), 8).toHex() + "::/64";
}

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

bool Service::listen()
{
    m_server = std::make_unique<Listener>(this);
    return m_server->listen(m_config.address, m_config.port);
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
    const QByteArray key = clientKey(socket->peerAddress());
    int &count = m_perAddress[key];
    if (count >= m_config.perAddress) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++count;
    new Connection(this, socket, key);
    if (tls)
        tls->startServerEncryption();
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
            connection->refuse("unauthorized");
            return;
        }
        if (m_hosts.contains(connection->room)) {
            connection->refuse("busy");
            return;
        }
        if (m_hosts.size() >= m_config.capacity) {
            connection->refuse("full");
            return;
        }
        m_hosts.insert(connection->room, connection);
        connection->sendText("waiting");
        return;
    }
    Connection *host = m_hosts.value(connection->room);
    if (!host) {
        connection->refuse("offline");
        return;
    }
    if (m_guests.contains(connection->room)) {
        connection->refuse("busy");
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
    to->sendMessage(binary, payload);
}

void Service::closed(Connection *connection)
{
    if (int &count = m_perAddress[connection->clientKey]; --count <= 0)
        m_perAddress.remove(connection->clientKey);
    left(connection);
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
