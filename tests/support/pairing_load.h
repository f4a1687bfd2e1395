#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <functional>
#include <optional>

namespace quelto::testkit {

// One end of a pairing spoken by hand, over TLS or plain TCP, many at once in one event loop:
// for load tests and benchmarks of the pairing service (and of nginx in front of it).
class LoadEnd : public QObject {
    Q_OBJECT
public:
    struct Options {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 port = 0;
        std::optional<QSslConfiguration> tls;
        QHostAddress from;     // the local address to connect from (a loopback alias); any if null
        QByteArray headers;    // more request header lines, each ending in "\r\n"
    };
    LoadEnd(const Options &options, const QByteArray &room, bool host, QObject *parent = nullptr);

    // A binary message (masked with a zero key: the payload goes as it is).
    void send(const QByteArray &payload);
    // A close frame; the service answers and ends the connection.
    void close();
    void abort();
    bool open() const { return m_upgraded && !m_ended; }
    bool ended() const { return m_ended; }
    QByteArray status() const { return m_status; }
    qint64 queued() const { return m_socket.bytesToWrite(); }
    // Off: nothing more is taken off the wire (a client that stopped reading); on: read on.
    void setReading(bool reading);

    std::function<void(const QByteArray &)> onText;
    std::function<void(const QByteArray &)> onBinary;
    std::function<void()> onUpgraded;
    std::function<void()> onEnded;

private:
    void readSome();
    void end();

    QSslSocket m_socket;
    QByteArray m_buffer;
    QByteArray m_status;
    bool m_upgraded = false;
    bool m_ended = false;
    bool m_reading = true;
};

// The bytes one end of pairing `index` sends: cheap to make and to check.
QByteArray loadPattern(int index, bool host, qint64 offset, qsizetype size);

} // namespace quelto::testkit
