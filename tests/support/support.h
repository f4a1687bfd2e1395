#pragma once

#include "core/async.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <functional>

namespace quelto::testkit {

// Open file descriptors of this process (sockets included).
int openDescriptors();

// The connected TCP sockets of process `pid` (0: this one), each as "local → peer" with whether
// it sends without delay (TCP_NODELAY). Another process's sockets are read through copies of
// their descriptors (pidfd_getfd), which takes the right to trace it.
struct TcpSocketOption {
    QString name;
    bool noDelay = false;
};
QList<TcpSocketOption> connectedTcpSockets(int pid = 0);

// The most of the sorted `times` (milliseconds) that lie within any `window` milliseconds.
int mostWithin(const QList<qint64> &times, qint64 window);

// Runs the event loop until `predicate` holds or `limit` passes; returns the predicate.
bool spinUntil(const std::function<bool()> &predicate, core::Millis limit = core::Millis(10000));

// Runs `program` with `arguments`, feeding `input`, and returns its standard output.
QByteArray runProgram(const QString &program, const QStringList &arguments, const QByteArray &input = {},
                      int *exitCode = nullptr);

// A small JPEG image of `width` × `height` made by Qt, with some structure so it is not trivial.
QByteArray makeJpeg(int width, int height, int quality = 80);
QByteArray jpegOf(const QImage &image, int quality = 80);

} // namespace quelto::testkit

#include "lan/identity.h"
#include "session/socket_stream.h"

#include <QSslServer>

namespace quelto::testkit {

// A TLS server presenting `identity` on 127.0.0.1 that keeps what it accepts.
class TlsTestServer : public QObject {
public:
    explicit TlsTestServer(const LanIdentity &identity, const QHostAddress &address = QHostAddress::LocalHost);
    int port() const { return m_server.serverPort(); }
    // Waits for the next accepted connection (nullptr after the limit).
    SocketStream *next(core::Millis limit = core::Millis(10000));
    QSslServer &server() { return m_server; }

private:
    QSslServer m_server;
    QList<SocketStream *> m_accepted;
};

// A loopback port where a TCP connection attempt hangs without an answer: its listen queue is
// full and the kernel drops further SYNs.
class BlackholePort {
public:
    BlackholePort();
    ~BlackholePort();
    int port() const { return m_port; }

private:
    int m_listener = -1;
    QList<int> m_fillers;
    int m_port = 0;
};

// An identity whose certificate validity is [now + fromSeconds, now + toSeconds].
LanIdentity identityValidBetween(long fromSeconds, long toSeconds);

} // namespace quelto::testkit
