#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslSocket>
#include <QUrl>

namespace quelto {

// The WebSocket to the pairing service, spoken by hand so that reading can stop: while the local
// end of a relay cannot take more, no message is taken off the connection, the system's buffers
// fill and the service stops forwarding (and, behind it, stops reading the other end). A library
// client reads every byte that arrives, so a peer that floods would grow this program's memory.
class ServiceSocket : public QObject {
    Q_OBJECT
public:
    // A message larger than this ends the connection (the service forwards at most 1 MiB).
    static constexpr qsizetype kMaxMessage = 4 * 1024 * 1024;

    explicit ServiceSocket(QObject *parent = nullptr);
    ~ServiceSocket() override;

    // ws:// or wss:// `url`; `headers` go with the upgrade request.
    void open(const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers = {});
    void sendTextMessage(const QString &text);
    void sendBinaryMessage(const QByteArray &data);
    void ping();
    // A close frame; `disconnected` follows once the service has answered and ended.
    void close();
    void abort();
    // While paused, nothing more is read from the connection; messages already read still come.
    void setPaused(bool paused);
    bool paused() const { return m_paused; }

    QAbstractSocket::SocketState state() const;
    QAbstractSocket::SocketError error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    qint64 bytesToWrite() const { return m_socket.bytesToWrite(); }

signals:
    // The upgrade was accepted.
    void connected();
    void disconnected();
    void errorOccurred(QAbstractSocket::SocketError error);
    void textMessageReceived(const QString &text);
    void binaryMessageReceived(const QByteArray &data);
    // Bytes of ours taken by the system (the upgrade request counts).
    void bytesWritten(qint64 bytes);

private:
    void writeRequest();
    void readSome();
    bool readUpgrade();
    // One frame off the buffer; false when it holds no whole frame or the connection failed.
    bool readFrame();
    void sendFrame(quint8 opcode, const QByteArray &payload);
    void fail(QAbstractSocket::SocketError error, const QString &text);
    void ended();

    QSslSocket m_socket;
    QByteArray m_request;
    QByteArray m_key;
    QByteArray m_buffer;
    QByteArray m_fragments;
    quint8 m_fragmentOpcode = 0;
    bool m_upgraded = false;
    bool m_paused = false;
    bool m_closeSent = false;
    bool m_ended = false;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    QString m_errorString;
};

} // namespace quelto
