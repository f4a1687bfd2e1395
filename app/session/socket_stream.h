#pragma once

#include "core/async.h"
#include "session/frames.h"
#include "session/timings.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <exception>
#include <functional>

namespace quelto {

// One TLS connection as the session code sees it: received bytes as a pull-driven chunk
// stream (reading pauses while nobody pulls, bounded by the socket's read buffer), lines
// written in order through the socket's own write queue within the send budget, and an
// idempotent close. It owns the socket.
class SocketStream : public QObject, public ByteSource {
    Q_OBJECT
public:
    static constexpr qint64 kReadBufferBytes = 256 * 1024;

    explicit SocketStream(QSslSocket *socket, QObject *parent = nullptr);
    ~SocketStream() override;

    QCoro::Task<std::optional<QByteArray>> next() override;
    void cancel() override { close(); }

    // Queues the UTF-8 bytes of `text` and a newline; does nothing once closed.
    void writeln(const QString &text);
    // Queues raw bytes (a block announced by the line before); does nothing once closed.
    void write(const QByteArray &bytes);
    // Bytes queued and not yet handed to the system.
    qint64 queuedBytes() const;

    void setBudget(SendBudget budget);
    const SendBudget &budget() const { return m_budget; }
    // Whether a writer that can wait may write now.
    bool hasRoom();
    // Completes once a writer that can wait may write; fails with a SocketError when the
    // connection closes first (the peer not reading closes it).
    QCoro::Task<void> room();

    // Completes when everything written so far has left the process; fails with a
    // SocketError when the connection closes first.
    QCoro::Task<void> flushed();

    // Closes at once in both directions, dropping queued output; idempotent.
    void close();

    bool isClosed() const { return m_closed; }
    QSslSocket *socket() const { return m_socket; }
    QHostAddress peerAddress() const { return m_peerAddress; }

signals:
    void changed();
    // The queue went down to the share: writers that wait may go on.
    void roomAvailable();

private:
    void onReadable();
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void drainSocket();
    void onWritten();
    void checkBudget();
    void stopReading();
    // Completes once `done` holds; fails with `closedText` when the connection closes first.
    QCoro::Task<void> whileOpenUntil(std::function<bool()> done, const char *closedText);

    QPointer<QSslSocket> m_socket;
    QHostAddress m_peerAddress;
    QList<QByteArray> m_pending;
    std::exception_ptr m_error;
    bool m_closed = false;
    bool m_readable = false;
    SendBudget m_budget;
    QTimer m_drainTimer;
    bool m_full = false;  // seen above the share since the last room
};

// The peer stopped reading what this end owes it.
inline constexpr const char *kPeerNotReadingText = "Peer stopped reading";

// Maps a Qt socket error to the error kinds of App.
std::exception_ptr socketFailure(QAbstractSocket *socket, QAbstractSocket::SocketError error);

} // namespace quelto
