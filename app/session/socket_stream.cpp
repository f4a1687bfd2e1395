/*
 * Turns a socket's signals into awaitable reads and writes. Socket events end in `changed`, on
 * which next(), room() and flushed() wake and look at the state again. Received data waits in the
 * socket until next() pulls it; on an error or a disconnect it moves to m_pending, because close()
 * aborts the socket. Writes and drains run checkBudget, which closes the stream when too much
 * stays queued for the peer.
 */
#include "session/socket_stream.h"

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
    m_peerAddress = socket->peerAddress();
    connect(socket, &QIODevice::readyRead, this, &SocketStream::onReadable);
    connect(socket, &QAbstractSocket::errorOccurred, this, &SocketStream::onError);
    connect(socket, &QAbstractSocket::disconnected, this, &SocketStream::onDisconnected);
    connect(socket, &QIODevice::bytesWritten, this, &SocketStream::onWritten);
    // Both signals are needed: queuedBytes adds the plain and the encrypted queue, and these drain
    // at different moments.
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &SocketStream::onWritten);
    m_drainTimer.setSingleShot(true);
    m_drainTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_drainTimer, &QTimer::timeout, this, &SocketStream::stopReading);
    // The disconnected signal may have passed before the connects above, so its handler is run by
    // hand; bytes already received are kept for next().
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
    // Must come before close(), whose abort discards whatever the socket has received and nobody
    // has pulled.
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

bool SocketStream::hasRoom()
{
    // The queue also grows by itself, as the socket encrypts what was written: looking is
    // noting, so that the drain after a "no" is always told.
    checkBudget();
    // checkBudget may just have closed the stream, so m_closed is tested after it. Exactly `share`
    // bytes queued still counts as room.
    return !m_closed && queuedBytes() <= m_budget.share;
}

void SocketStream::setBudget(SendBudget budget)
{
    m_budget = budget;
    // The new limits apply at once to what is already queued, which can close the stream here. A
    // drain timer already running keeps the time it started with.
    checkBudget();
}

void SocketStream::onWritten()
{
    checkBudget();
    emit changed();
}

void SocketStream::checkBudget()
{
    if (m_closed)
        return;
    // With the default budget, 600 KiB queued starts the five-second timer, and 9 MiB closes the
    // stream at once.
    const qint64 queued = queuedBytes();
    if (queued > m_budget.ceiling) {
        stopReading();
        return;
    }
    if (queued <= m_budget.share) {
        m_drainTimer.stop();
        // The flag is cleared before the signal, so a slot that writes past the share again can
        // set it anew.
        if (std::exchange(m_full, false))
            emit roomAvailable();
        return;
    }
    // The limit counts from the moment the queue went above the share, not from the last write:
    // a peer that reads a trickle while answers keep coming is still a peer that does not read.
    m_full = true;
    if (!m_drainTimer.isActive())
        m_drainTimer.start(m_budget.drainLimit);
}

void SocketStream::stopReading()
{
    if (m_closed)
        return;
    m_error = std::make_exception_ptr(SocketError(QString::fromLatin1(kPeerNotReadingText)));
    close();
}

void SocketStream::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_drainTimer.stop();
    if (m_socket) {
        // Disconnected before the abort, so that the signals it causes do not come back into these
        // handlers.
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
    checkBudget();
}

void SocketStream::write(const QByteArray &bytes)
{
    if (m_closed || !m_socket)
        return;
    m_socket->write(bytes);
    checkBudget();
}

QCoro::Task<void> SocketStream::room()
{
    co_await whileOpenUntil([this] { return hasRoom(); }, "Connection closed");
}

QCoro::Task<void> SocketStream::whileOpenUntil(std::function<bool()> done, const char *closedText)
{
    // The stream may be destroyed during the wait. This pointer lives in the coroutine's frame, so
    // it can be read before any member is touched.
    QPointer<SocketStream> self(this);
    for (;;) {
        // Tested before done(), because the condition flushed() passes dereferences m_socket.
        if (m_closed || !m_socket)
            throw SocketError(closedText);
        if (done())
            co_return;
        core::Race race;
        race.on(this, &SocketStream::changed, 0);
        if (co_await race == core::Race::Destroyed || !self)
            throw SocketError(closedText);
    }
}

qint64 SocketStream::queuedBytes() const
{
    if (m_closed || !m_socket)
        return 0;
    return m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite();
}

QCoro::Task<std::optional<QByteArray>> SocketStream::next()
{
    QPointer<SocketStream> self(this);
    for (;;) {
        // Kept chunks go out first, then live data, and the error or end comes last, so bytes
        // received before a failure still reach the reader.
        if (!m_pending.isEmpty())
            co_return m_pending.takeFirst();
        if (!m_closed && m_socket && m_socket->bytesAvailable() > 0) {
            m_readable = false;
            co_return m_socket->readAll();
        }
        if (m_closed) {
            // The error is thrown once; later calls report a plain end of stream.
            if (m_error)
                std::rethrow_exception(std::exchange(m_error, nullptr));
            co_return std::nullopt;
        }
        core::Race race;
        race.on(this, &SocketStream::changed, 0);
        if (co_await race == core::Race::Destroyed || !self)
            co_return std::nullopt;
    }
}

QCoro::Task<void> SocketStream::flushed()
{
    co_await whileOpenUntil([this] { return m_socket->bytesToWrite() == 0 && m_socket->encryptedBytesToWrite() == 0; },
                            "Connection closed before its output was written");
}

} // namespace quelto
