#include "lan/socket_stream.h"

#include "core/sockets.h"

namespace quelto {

std::exception_ptr socketFailure(QAbstractSocket *socket, QAbstractSocket::SocketError error)
{
    const QString text = socket ? socket->errorString() : QStringLiteral("Socket closed");
    switch (error) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return std::make_exception_ptr(HandshakeError(text));
    default:
        return std::make_exception_ptr(SocketError(text));
    }
}

SocketStream::SocketStream(QSslSocket *socket, QObject *parent) : QObject(parent), m_socket(socket)
{
    socket->setParent(this);
    socket->setReadBufferSize(kReadBufferBytes);
    core::sendWithoutDelay(socket);
    // Kept now because Qt no longer reports the peer's address once the socket is disconnected.
    m_peerAddress = socket->peerAddress();
    connect(socket, &QIODevice::readyRead, this, &SocketStream::onReadable);
    connect(socket, &QAbstractSocket::errorOccurred, this, &SocketStream::onError);
    connect(socket, &QAbstractSocket::disconnected, this, &SocketStream::onDisconnected);
    connect(socket, &QIODevice::bytesWritten, this, &SocketStream::changed);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &SocketStream::changed);
    // A socket that dropped before these connections were made will not signal again, so its end
    // is handled here.
    if (socket->state() != QAbstractSocket::ConnectedState)
        onDisconnected();
}

SocketStream::~SocketStream()
{
    close();
}

void SocketStream::onReadable()
{
    m_readable = true;
    emit changed();
}

void SocketStream::drainSocket()
{
    if (m_socket && m_socket->bytesAvailable() > 0)
        m_pending.append(m_socket->readAll());
}

void SocketStream::onError(QAbstractSocket::SocketError error)
{
    if (m_closed)
        return;
    // The peer closing its side is the normal end of the stream, not a failure.
    if (error != QAbstractSocket::RemoteHostClosedError)
        m_error = socketFailure(m_socket, error);
    // Must come before close(), whose abort discards what the socket still buffers.
    drainSocket();
    close();
}

void SocketStream::onDisconnected()
{
    if (m_closed)
        return;
    drainSocket();
    close();
}

void SocketStream::close()
{
    if (m_closed)
        return;
    // Set before the abort and the signal, so a nested call returns at once.
    m_closed = true;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    emit changed();
}

void SocketStream::writeln(const QString &text)
{
    if (m_closed || !m_socket)
        return;
    QByteArray bytes = text.toUtf8();
    bytes.append('\n');
    m_socket->write(bytes);
}

void SocketStream::write(const QByteArray &bytes)
{
    if (m_closed || !m_socket)
        return;
    m_socket->write(bytes);
}

qint64 SocketStream::queuedBytes() const
{
    if (m_closed || !m_socket)
        return 0;
    return m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite();
}

// The order of the tests matters: 300 bytes followed by a disconnect give a 300-byte chunk, then
// nullopt. A stored error is thrown once, after the data, and later calls return nullopt.
QCoro::Task<std::optional<QByteArray>> SocketStream::next()
{
    QPointer<SocketStream> self(this);
    for (;;) {
        if (!m_pending.isEmpty())
            co_return m_pending.takeFirst();
        if (!m_closed && m_socket && m_socket->bytesAvailable() > 0) {
            m_readable = false;
            co_return m_socket->readAll();
        }
        if (m_closed) {
            if (m_error)
                std::rethrow_exception(std::exchange(m_error, nullptr));
            co_return std::nullopt;
        }
        core::Race race;
        race.on(this, &SocketStream::changed, 0);
        // The stream may be destroyed during the wait, so no member may be touched before this
        // test.
        if (co_await race == core::Race::Destroyed || !self)
            co_return std::nullopt;
    }
}

QCoro::Task<void> SocketStream::flushed()
{
    QPointer<SocketStream> self(this);
    for (;;) {
        if (m_closed || !m_socket)
            throw SocketError("Connection closed before its output was written");
        // Plain bytes turn into encrypted bytes in a second buffer, so both must be empty.
        if (m_socket->bytesToWrite() == 0 && m_socket->encryptedBytesToWrite() == 0)
            co_return;
        core::Race race;
        race.on(this, &SocketStream::changed, 0);
        if (co_await race == core::Race::Destroyed || !self)
            throw SocketError("Connection closed before its output was written");
    }
}

} // namespace quelto
