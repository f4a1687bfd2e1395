/*
 * Runs the pairing service as a child process for a test and offers small helpers for looking at
 * it from outside. PairingService learns its ports from the lines the program prints, so address()
 * is useful once the constructor has read them. httpGet() fetches an answer, from which
 * metricFigure() can pick one number. RecordingServer takes the service's place when a test wants
 * to see the upgrade request itself.
 */
#pragma once

#include "pairing/pair_invite.h"
#include "support/support.h"

#include <QCoreApplication>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

namespace quelto::testkit {

// The real pairing service, started on a free loopback port.
class PairingService {
public:
    explicit PairingService(QStringList arguments = {}, QMap<QString, QString> environment = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Added to the system environment; an entry of the same name replaces the inherited one.
        for (auto it = environment.begin(); it != environment.end(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
        process.start(QCoreApplication::applicationDirPath() + "/quelto-pairing", QStringList{"--port", "0"} + arguments);
        process.waitForStarted();
        spinUntil([&] { return process.canReadLine(); }, core::Millis(10000));
        const QByteArray line = process.readLine().trimmed();
        // The number follows the 10 characters of the prefix: "listening 40123" gives 40123. With
        // no such line the port stays 0, which tells a test that the start failed.
        if (line.startsWith("listening "))
            port = line.mid(10).toInt();
        // The second line is awaited just when the option is its own list element, and it must
        // come after the listening line.
        if (arguments.contains("--metrics-port")) {
            spinUntil([&] { return process.canReadLine(); }, core::Millis(10000));
            const QByteArray metrics = process.readLine().trimmed();
            if (metrics.startsWith("metrics "))
                metricsPort = metrics.mid(8).toInt();
        }
    }
    ~PairingService()
    {
        process.kill();
        process.waitForFinished();
    }
    QUrl address() const { return serviceAddress(QStringLiteral("http://127.0.0.1:%1").arg(port)); }

    QProcess process;
    int port = 0;
    int metricsPort = 0;
};

// The answer to a GET of `path` on a loopback port, read until the server closes.
inline QByteArray httpGet(int port, const QByteArray &path)
{
    // Blocks up to 3 seconds for the connection and returns an empty array if there is none. The
    // result holds the status line and headers as well as the body.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(3000))
        return {};
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    spinUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, core::Millis(3000));
    // Picks up what is still unread, also when the time ran out before the server closed.
    return answer + socket.readAll();
}

// The value of one sample (name with its labels) in a metrics answer; -1 when it is not there.
inline qint64 metricFigure(const QByteArray &metrics, const QByteArray &name)
{
    // The line break before and the space after make the name match whole: "open" finds neither
    // "open_total" nor a comment line that mentions it.
    const qsizetype at = metrics.indexOf("\n" + name + " ");
    if (at < 0)
        return -1;
    const qsizetype start = at + 1 + name.size() + 1;
    // Reads whole numbers: a sample of 2.5 gives 0, not -1.
    return metrics.mid(start, metrics.indexOf('\n', start) - start).toLongLong();
}

// A server that records the upgrade request and refuses it with 404.
class RecordingServer {
public:
    RecordingServer()
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            QTcpSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // The request may come in pieces, so it is gathered until the blank line. It is
                // not cleared between connections: a second request is appended to the first.
                request += socket->readAll();
                if (request.contains("\r\n\r\n")) {
                    socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                }
            });
        });
    }
    QUrl address() const { return serviceAddress(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())); }
    QTcpServer server;
    QByteArray request;
};

} // namespace quelto::testkit
