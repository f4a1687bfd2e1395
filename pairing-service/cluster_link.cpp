#include "pairing-service/cluster_link.h"
#include "pairing-service/service.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>

#include <openssl/crypto.h>

namespace quelto::pairing {

namespace {
constexpr int kHandshakeMillis = 5000;
constexpr int kFlushMillis = 5000;
constexpr qint64 kReadBuffer = 256 * 1024;
constexpr int kKeepaliveMillis = 1000;
constexpr qsizetype kChallengeBytes = 32;
constexpr qsizetype kMaxRoomBytes = 256;

QByteArray proof(const QByteArray &key, const QByteArray &challenge)
{
    return QMessageAuthenticationCode::hash(challenge, key, QCryptographicHash::Sha256);
}
} // namespace

ClusterLink::ClusterLink(Service *service, QTcpSocket *socket, Side side)
    : m_service(service), m_socket(socket), m_side(side)
{
    socket->setParent(this);
    socket->setReadBufferSize(kReadBuffer);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, &ClusterLink::pump);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        // What the other instance sent before it went is still ours to deliver.
        m_draining = true;
        pump();
        close();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            close();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_closing && m_socket->bytesToWrite() == 0)
            m_socket->disconnectFromHost();
        if (m_peer && !backlogged())
            m_peer->pump();
    });
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &ClusterLink::close);
    m_handshakeTimer.start(kHandshakeMillis);
    m_lastKeepalive.start();
}

ClusterLink::~ClusterLink() = default;

ClusterLink *ClusterLink::join(Service *service, const QHostAddress &address, quint16 port, const QByteArray &room,
                               std::function<void(ClusterLink *, const QByteArray &)> answered)
{
    auto *link = new ClusterLink(service, new QTcpSocket, Side::joining);
    link->m_room = room;
    link->m_answered = std::move(answered);
    link->m_socket->connectToHost(address, port);
    return link;
}

ClusterLink *ClusterLink::accept(Service *service, QTcpSocket *socket)
{
    auto *link = new ClusterLink(service, socket, Side::accepting);
    link->m_challenge.resize(kChallengeBytes);
    QRandomGenerator::system()->generate(link->m_challenge.begin(), link->m_challenge.end());
    link->sendRecord('h', link->m_challenge);
    return link;
}

bool ClusterLink::backlogged() const
{
    return m_socket->bytesToWrite() > m_service->config().sendBacklog;
}

void ClusterLink::sendRecord(char type, const QByteArray &payload)
{
    if (m_closing)
        return;
    char header[5];
    header[0] = type;
    qToBigEndian(quint32(payload.size()), header + 1);
    m_socket->write(header, 5);
    m_socket->write(payload);
}

void ClusterLink::sendMessage(bool binary, const QByteArray &payload)
{
    sendRecord(binary ? 'b' : 't', payload);
}

void ClusterLink::heard()
{
    // Said at most once a second: the other instance only needs to know that it happens.
    if (m_relaying && m_lastKeepalive.elapsed() >= kKeepaliveMillis) {
        m_lastKeepalive.restart();
        sendRecord('k', {});
    }
}

void ClusterLink::pump()
{
    if (m_closed)
        return;
    for (;;) {
        // Take no more while the client's queue here is full: the other instance's link then
        // fills, and its client's reading stops in turn.
        if (!m_draining && m_peer && m_peer->backlogged())
            return;
        const qint64 room = m_service->config().maxMessageBytes + 5 - m_buffer.size();
        if (room > 0 && m_socket->bytesAvailable() > 0)
            m_buffer += m_socket->read(std::min<qint64>({room, kReadBuffer, m_socket->bytesAvailable()}));
        if (!readRecord())
            return;
        if (m_closed)
            return;
    }
}

bool ClusterLink::readRecord()
{
    if (m_buffer.size() < 5)
        return false;
    const char type = m_buffer[0];
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + 1);
    if (length > quint32(m_service->config().maxMessageBytes)) {
        close();
        return false;
    }
    if (m_buffer.size() < qsizetype(5 + length))
        return false;
    const QByteArray payload = m_buffer.mid(5, length);
    m_buffer.remove(0, 5 + length);
    if (m_buffer.isEmpty())
        m_buffer = QByteArray();
    if (!m_relaying)
        return handshake(type, payload);
    switch (type) {
    case 't':
    case 'b':
        if (m_peer)
            m_peer->sendMessage(type == 'b', payload);
        return true;
    case 'k':
        if (m_peer)
            m_peer->heard();
        return true;
    case 'e':
        // The other instance's client has left: ours gets everything before this, then its end;
        // nothing more goes the other way.
        m_relaying = false;
        m_service->linkEnded(this);
        m_peer = nullptr;
        endAfterFlush();
        return false;
    default:
        close();
        return false;
    }
}

bool ClusterLink::handshake(char type, const QByteArray &payload)
{
    if (m_side == Side::joining) {
        if (type == 'h' && payload.size() == kChallengeBytes && m_room.size() > 0) {
            sendRecord('a', proof(m_service->clusterKey(), payload));
            sendRecord('p', m_room);
            return true;
        }
        if (type == 'r') {
            m_handshakeTimer.stop();
            const bool paired = payload == "paired";
            m_relaying = paired;
            if (auto answered = std::exchange(m_answered, nullptr))
                answered(this, paired || payload == "busy" ? payload : QByteArray("offline"));
            if (!paired)
                close();
            return paired;
        }
        close();
        return false;
    }
    if (!m_authenticated) {
        const QByteArray expected = proof(m_service->clusterKey(), m_challenge);
        // Compared in constant time: the proof says nothing of the key.
        if (type != 'a' || payload.size() != expected.size()
            || CRYPTO_memcmp(payload.constData(), expected.constData(), size_t(expected.size())) != 0) {
            close();
            return false;
        }
        m_authenticated = true;
        return true;
    }
    if (type != 'p' || payload.isEmpty() || payload.size() > kMaxRoomBytes) {
        close();
        return false;
    }
    m_handshakeTimer.stop();
    m_room = payload;
    answer(m_service->pairRemote(this, m_room));
    return m_relaying;
}

void ClusterLink::answer(const QByteArray &word)
{
    sendRecord('r', word);
    if (word == "paired") {
        m_relaying = true;
        return;
    }
    endAfterFlush();
}

void ClusterLink::finish()
{
    if (m_closed || m_closing)
        return;
    m_peer = nullptr;
    m_relaying = false;
    sendRecord('e', {});
    endAfterFlush();
}

// What is queued still goes, within a limit, so that a link that stopped moving cannot stay.
void ClusterLink::endAfterFlush()
{
    m_closing = true;
    if (m_socket->bytesToWrite() == 0)
        m_socket->disconnectFromHost();
    QTimer::singleShot(kFlushMillis, this, &ClusterLink::close);
}

void ClusterLink::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_closing = true;
    m_handshakeTimer.stop();
    m_socket->disconnect(this);
    m_socket->abort();
    if (auto answered = std::exchange(m_answered, nullptr))
        answered(this, "offline");
    m_service->linkClosed(this);
    m_peer = nullptr;
    deleteLater();
}

} // namespace quelto::pairing
