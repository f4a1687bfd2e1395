/*
 * Carries WebSocket messages over one QSslSocket, with or without TLS. Opening stores an upgrade
 * request that goes out once the connection is ready; every arriving byte then passes through
 * m_buffer, where the read loop first checks the HTTP answer and afterwards takes off one frame at
 * a time, turning whole messages into signals. m_upgraded separates these two phases and also
 * gates sending, while m_ended marks the connection as finished. A pause stops the loop between
 * frames, so an end that arrives meanwhile is held back until reading resumes.
 */
#include "pairing/service_socket.h"
#include "core/websocket_frames.h"

#include "core/sockets.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtEndian>

namespace quelto {

namespace {
const QByteArray kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bytes the system may hand over while reading is paused; beyond them TCP holds the sender.
constexpr qint64 kReadChunk = 64 * 1024;
// If this many bytes arrive without the blank line that ends the HTTP answer, the upgrade fails.
constexpr qsizetype kMaxHead = 16 * 1024;
} // namespace

ServiceSocket::ServiceSocket(QObject *parent) : QObject(parent)
{
    // Without this limit Qt would go on moving bytes from the system into its own buffer during a
    // pause, and the sender would never be held back.
    m_socket.setReadBufferSize(kReadChunk);
    connect(&m_socket, &QSslSocket::readyRead, this, &ServiceSocket::readSome);
    connect(&m_socket, &QSslSocket::bytesWritten, this, &ServiceSocket::bytesWritten);
    connect(&m_socket, &QSslSocket::disconnected, this, [this] {
        // What came before the end is still delivered, unless reading is paused: then it waits.
        readSome();
        ended();
    });
    connect(&m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError && m_upgraded)
            return;  // an end, reported when the socket disconnects
        fail(error, m_socket.errorString());
    });
}

ServiceSocket::~ServiceSocket()
{
    // Aborting can emit disconnected, whose handler would read and signal from an object already
    // being destroyed, so the connections to this object go first.
    m_socket.disconnect(this);
    m_socket.abort();
}

void ServiceSocket::open(const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QByteArray nonce(16, Qt::Uninitialized);
    for (char &c : nonce)
        c = char(QRandomGenerator::system()->bounded(256));
    // The 16 random bytes become 24 base64 characters. The text form is kept because the service's
    // answer is checked against it, not against the raw bytes.
    m_key = nonce.toBase64();
    const bool tls = url.scheme() == QLatin1String("wss");
    const quint16 port = quint16(url.port(tls ? 443 : 80));
    QByteArray host = QUrl::toAce(url.host());
    // QUrl gives an IPv6 host without brackets, but the Host header needs them: "::1" becomes
    // "[::1]".
    if (url.host().contains(u':'))
        host = '[' + url.host().toLatin1() + ']';
    // Only a port written in the URL is repeated: with port 8443 the header reads "host:8443",
    // with the default port just "host".
    if (url.port() > 0)
        host += ':' + QByteArray::number(port);
    m_request = "GET " + url.path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + m_key
        + "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto &[name, value] : headers)
        m_request += name + ": " + value + "\r\n";
    m_request += "\r\n";
    if (tls) {
        // The request must wait for the finished TLS handshake, not just for the TCP connection.
        connect(&m_socket, &QSslSocket::encrypted, this, &ServiceSocket::writeRequest);
        m_socket.connectToHostEncrypted(url.host(), port);
    } else {
        connect(&m_socket, &QSslSocket::connected, this, &ServiceSocket::writeRequest);
        m_socket.connectToHost(url.host(), port);
    }
}

void ServiceSocket::writeRequest()
{
    // The relay's messages go through this connection.
    core::sendWithoutDelay(&m_socket);
    m_socket.write(m_request);
}

QAbstractSocket::SocketState ServiceSocket::state() const
{
    if (m_ended)
        return QAbstractSocket::UnconnectedState;
    // A TCP or TLS connection that is already up still counts as connecting, because frames are
    // dropped until the upgrade is accepted.
    if (!m_upgraded)
        return m_socket.state() == QAbstractSocket::UnconnectedState ? QAbstractSocket::UnconnectedState
                                                                     : QAbstractSocket::ConnectingState;
    return m_socket.state();
}

void ServiceSocket::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    if (!paused) {
        readSome();
        // The socket may have closed during the pause, when ended() held the news back. No further
        // socket signal will come, so it is called again here; if a receiver has paused again with
        // data left, it waits once more.
        if (m_socket.state() == QAbstractSocket::UnconnectedState)
            ended();
    }
}

void ServiceSocket::readSome()
{
    // Each message may make its receiver pause, or close and delete us: look again every time.
    while (!m_ended || m_socket.bytesAvailable() > 0 || !m_buffer.isEmpty()) {
        // A pause takes effect only after the upgrade; the HTTP answer is read regardless.
        if (m_paused && m_upgraded)
            return;
        if (!m_upgraded) {
            if (m_buffer.size() < kMaxHead)
                m_buffer += m_socket.read(kMaxHead - m_buffer.size());
            if (!readUpgrade())
                return;
            continue;
        }
        // Frames already buffered are used up before more is read, so the buffer grows only while
        // its first frame is incomplete.
        if (readFrame())
            continue;
        if (m_ended || m_socket.bytesAvailable() == 0)
            return;
        // Room for the largest frame the service may send, and no more.
        m_buffer += m_socket.read(std::min<qint64>(kReadChunk, m_socket.bytesAvailable()));
    }
}

bool ServiceSocket::readUpgrade()
{
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() >= kMaxHead)
            fail(QAbstractSocket::ConnectionRefusedError, QStringLiteral("The service's answer is too long."));
        return false;
    }
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    // Bytes after the blank line are already WebSocket frames and stay in the buffer for
    // readFrame().
    m_buffer.remove(0, end + 4);
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    // For "HTTP/1.1 101 Switching Protocols" the second word is "101". A line without a second
    // word yields an empty value and fails here too.
    if (status.value(1) != "101") {
        // Worded as Qt's own WebSocket words it, which callers recognise.
        fail(QAbstractSocket::ConnectionRefusedError,
             QStringLiteral("Unhandled http status code: %1").arg(QString::fromLatin1(status.value(1))));
        return false;
    }
    QByteArray accept;
    bool upgrade = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (name == "sec-websocket-accept")
            accept = value;
        else if (name == "upgrade")
            upgrade = value.toLower() == "websocket";
    }
    if (!upgrade || accept != QCryptographicHash::hash(m_key + kWebSocketGuid, QCryptographicHash::Sha1).toBase64()) {
        fail(QAbstractSocket::ConnectionRefusedError, QStringLiteral("The service's upgrade answer is not a WebSocket one."));
        return false;
    }
    // Set before the signal, so that a receiver can send its first message from within
    // connected().
    m_upgraded = true;
    emit connected();
    // A receiver may have aborted the connection during the signal; reading then stops.
    return !m_ended;
}

bool ServiceSocket::readFrame()
{
    core::WebSocketFrame frame = core::parseWebSocketFrame(m_buffer, kMaxMessage, false);
    if (frame.status == core::WebSocketFrame::Status::incomplete)
        return false;
    if (frame.status == core::WebSocketFrame::Status::invalid) {
        fail(QAbstractSocket::UnknownSocketError, QStringLiteral("The service broke the WebSocket protocol."));
        return false;
    }
    // The frame leaves the buffer before it is delivered: a receiver that resumes reading
    // re-enters readSome(), which must not meet the same frame again.
    m_buffer.remove(0, frame.consumed);
    const bool fin = frame.fin;
    const quint8 opcode = frame.opcode;
    QByteArray payload = std::move(frame.payload);
    switch (opcode) {
    case 0x9:
        sendFrame(0xA, payload);
        return true;
    case 0xA:
        return true;
    case 0x8:
        // The reply repeats the two-byte status code. It has to precede setting m_closeSent, since
        // sendFrame() drops everything after that.
        if (!m_closeSent)
            sendFrame(0x8, payload.left(2));
        m_closeSent = true;
        m_socket.disconnectFromHost();
        return true;
    case 0x0:
    case 0x1:
    case 0x2: {
        // A continuation (0x0) is valid exactly while a fragmented message is open: a lone 0x0
        // fails, and so does a new 0x1 after an unfinished one. The size check covers the sum, so
        // 3 MiB held plus a 2 MiB piece exceeds the 4 MiB limit.
        if ((opcode == 0x0) != (m_fragmentOpcode != 0) || m_fragments.size() + payload.size() > kMaxMessage) {
            fail(QAbstractSocket::UnknownSocketError, QStringLiteral("The service broke the WebSocket protocol."));
            return false;
        }
        if (!fin) {
            if (opcode != 0x0)
                m_fragmentOpcode = opcode;
            m_fragments += payload;
            return true;
        }
        const quint8 kind = opcode == 0x0 ? m_fragmentOpcode : opcode;
        if (opcode == 0x0) {
            payload = std::exchange(m_fragments, QByteArray()) + payload;
            // Cleared before the signal, so that the next message starts fresh even if the
            // receiver re-enters the read loop.
            m_fragmentOpcode = 0;
        }
        if (kind == 0x1)
            emit textMessageReceived(QString::fromUtf8(payload));
        else
            emit binaryMessageReceived(payload);
        return true;
    }
    default:
        fail(QAbstractSocket::UnknownSocketError, QStringLiteral("The service broke the WebSocket protocol."));
        return false;
    }
}

void ServiceSocket::sendFrame(quint8 opcode, const QByteArray &payload)
{
    // Messages sent before the upgrade or after a close frame are dropped silently, not queued.
    if (m_closeSent || m_ended || !m_upgraded)
        return;
    // A client masks every frame with a fresh key.
    m_socket.write(core::maskedWebSocketFrame(opcode, payload, QRandomGenerator::global()->generate()));
}

void ServiceSocket::sendTextMessage(const QString &text)
{
    sendFrame(0x1, text.toUtf8());
}

void ServiceSocket::sendBinaryMessage(const QByteArray &data)
{
    sendFrame(0x2, data);
}

void ServiceSocket::ping()
{
    sendFrame(0x9, QByteArray());
}

void ServiceSocket::close()
{
    if (m_ended)
        return;
    if (!m_upgraded) {
        abort();
        return;
    }
    // The status code is 1000 in big-endian order: 0x03 * 256 + 0xE8 = 768 + 232. Incoming
    // messages are still delivered until the service ends the connection.
    sendFrame(0x8, QByteArray("\x03\xE8", 2));
    m_closeSent = true;
}

void ServiceSocket::abort()
{
    m_socket.abort();
    ended();
}

void ServiceSocket::fail(QAbstractSocket::SocketError error, const QString &text)
{
    if (m_ended)
        return;
    m_error = error;
    m_errorString = text;
    m_socket.abort();
    m_buffer.clear();
    m_ended = true;
    emit errorOccurred(error);
    // Before the upgrade connected() was never emitted, so the error alone reports the failure.
    if (m_upgraded)
        emit disconnected();
}

void ServiceSocket::ended()
{
    if (m_ended)
        return;
    // Messages waiting behind a pause come first; the end follows when reading goes on.
    if (m_paused && (!m_buffer.isEmpty() || m_socket.bytesAvailable() > 0))
        return;
    if (m_upgraded) {
        m_ended = true;
        emit disconnected();
        return;
    }
    // Closed before the upgrade: the socket may still name the reason (a failed TLS handshake
    // is reported after the end it caused). Only without one is it a plain close.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A failure reported between queueing and running this call has already ended the
            // connection, and its more precise reason stands.
            if (m_ended)
                return;
            m_ended = true;
            m_error = QAbstractSocket::RemoteHostClosedError;
            m_errorString = QStringLiteral("The service closed the connection.");
            emit errorOccurred(m_error);
        },
        Qt::QueuedConnection);
}

} // namespace quelto
