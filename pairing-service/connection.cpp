#include "pairing-service/connection.h"
#include "pairing-service/service.h"
#include "pairing-service/upgrade_request.h"
#include "core/websocket_frames.h"

#include <QSslSocket>
#include <sys/socket.h>


namespace quelto::pairing {

namespace {
constexpr qint64 kReadBuffer = 256 * 1024;
constexpr int kFlushMillis = 5000;
} // namespace

Connection::Connection(Service *service, QTcpSocket *socket, QByteArray client)
    : clientKey(std::move(client)), peerAddress(socket->peerAddress()), m_service(service), m_socket(socket),
      m_direct(!qobject_cast<QSslSocket *>(socket))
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
                m_peer->heard();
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

void Connection::setPeer(Relay *peer)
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
    write(QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    m_closing = true;
    m_socket->disconnectFromHost();
}

bool Connection::handshake()
{
    const UpgradeRequest request = parseUpgradeRequest(m_buffer);
    switch (request.status) {
    case UpgradeRequest::Status::incomplete:
        return false;
    case UpgradeRequest::Status::badRequest:
        httpError("400 Bad Request");
        return false;
    case UpgradeRequest::Status::notFound:
        httpError("404 Not Found");
        return false;
    case UpgradeRequest::Status::tooLarge:
        httpError("431 Request Header Fields Too Large");
        return false;
    case UpgradeRequest::Status::upgrade:
        break;
    }
    m_buffer.remove(0, request.consumed);
    // Behind a trusted proxy the client is the one the proxy names, and counted only now.
    QHostAddress client = peerAddress;
    if (clientKey.isEmpty()) {
        if (const auto forwarded = forwardedClient(request.realIp, request.forwardedFor))
            client = *forwarded;
    }
    if (!m_service->admit(this, client)) {
        httpError("429 Too Many Requests");
        return false;
    }
    write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
          + request.accept + "\r\n\r\n");
    m_open = true;
    m_handshakeTimer.stop();
    m_livenessTimer.start();
    role = request.host ? Role::host : Role::guest;
    room = request.room;
    authorization = request.authorization;
    m_service->opened(this);
    return true;
}

bool Connection::readFrame()
{
    core::WebSocketFrame frame = core::parseWebSocketFrame(m_buffer, m_service->config().maxMessageBytes, true);
    if (frame.status == core::WebSocketFrame::Status::incomplete)
        return false;
    if (frame.status == core::WebSocketFrame::Status::invalid) {
        close();
        return false;
    }
    m_buffer.remove(0, frame.consumed);
    const bool fin = frame.fin;
    const quint8 opcode = frame.opcode;
    QByteArray payload = std::move(frame.payload);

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
    write(core::webSocketFrameHeader(opcode, payload.size()));
    write(payload);
}

void Connection::write(const QByteArray &bytes)
{
    // On a plain connection with nothing queued, the bytes go straight to the system: the
    // socket's own queue takes a 32 KiB chunk on its first write and keeps it, most of what a
    // waiting host would cost. Only what the system does not take at once is queued.
    qsizetype sent = 0;
    if (m_direct && m_socket->bytesToWrite() == 0) {
        const ssize_t n = ::send(int(m_socket->socketDescriptor()), bytes.constData(), size_t(bytes.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent = qsizetype(n);
    }
    if (sent < bytes.size())
        m_socket->write(bytes.constData() + sent, bytes.size() - sent);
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

void Connection::goAway()
{
    if (m_closed)
        return;
    if (!m_open || m_closing) {
        close();
        return;
    }
    m_peer = nullptr;
    sendFrame(0x8, QByteArray("\x03\xE9", 2));  // 1001: going away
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

} // namespace quelto::pairing
