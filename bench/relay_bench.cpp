// Relay throughput of a TLS stream through quelto-pairing on loopback against the same TLS
// stream over plain loopback TCP, and the service's memory per waiting host.
#include "lan/identity.h"
#include "pairing/pair_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslServer>
#include <QSslSocket>
#include <QWebSocket>

#include <cstdio>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

// Exactly 256 of the 1 MiB blocks that tlsTransfer() writes, so `sent` ends on this value.
constexpr qint64 kBytes = 256LL * 1024 * 1024;

void spinUntil(const std::function<bool()> &done, int limitMs = 120000)
{
    QElapsedTimer clock;
    clock.start();
    // Nothing tells the caller whether the limit was reached; it goes on either way. A condition
    // that stays false makes a pause.
    while (!done() && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Sends kBytes over TLS to `port` on loopback and returns the seconds until the server has them.
double tlsTransfer(QSslServer &server, qint64 &received, int port)
{
    // The server's readyRead handler in main() adds to this counter, so each transfer has to start
    // it from zero.
    received = 0;
    QSslSocket client;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    client.setSslConfiguration(conf);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(port));
    // The handshake is finished before the clock starts, so only the stream is timed.
    spinUntil([&] { return client.isEncrypted(); }, 10000);
    const QByteArray block(1 << 20, 'q');
    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    while (received < kBytes && clock.elapsed() < 120000) {
        // Keeps about 8 MiB queued, counting plain bytes and those encrypted but not yet sent. The
        // server runs on this same thread, so the loop must stop writing and let events run, or
        // nothing would be received.
        while (sent < kBytes && client.bytesToWrite() + client.encryptedBytesToWrite() < 8 * block.size()) {
            client.write(block);
            sent += block.size();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const double seconds = clock.elapsed() / 1000.0;
    client.abort();
    return seconds;
}

qint64 rssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QProcess service;
    service.start(QCoreApplication::applicationDirPath() + "/quelto-pairing",
                  {"--port", "0", "--per-address", "5000", "--capacity", "5000"});
    service.waitForReadyRead(10000);
    // The port number starts after the first ten characters of the service's line.
    const int servicePort = service.readLine().trimmed().mid(10).toInt();
    const QUrl via = serviceAddress(QStringLiteral("http://127.0.0.1:%1").arg(servicePort));

    const auto identity = core::runToEnd(LanIdentity::create());
    QSslServer server;
    server.setSslConfiguration(identity.tlsContext());
    server.listen(QHostAddress::LocalHost);
    qint64 received = 0;
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, [&] {
        // One signal may find several connections queued, so all are taken. The data is counted
        // and dropped.
        while (auto *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QIODevice::readyRead, socket, [socket, &received] { received += socket->readAll().size(); });
        }
    });

    const double direct = tlsTransfer(server, received, server.serverPort());

    const auto invite = PairInvite::issue(via);
    auto noHelper = []() -> QCoro::Task<std::unique_ptr<PeerBridge>> {
        throw ProcessStartError("no helper");
        // This line is not reached, but co_return makes the lambda a coroutine, so the exception
        // travels in the task to whoever awaits it and is not thrown by the call itself.
        co_return std::unique_ptr<PeerBridge>();
    };
    PairSession host(invite, nullptr, noHelper);
    core::runToEnd(host.register_());
    // serve() has to run beside the guest's join and the transfer, so it is spawned and not
    // awaited; the host must be registered first.
    auto served = core::spawn(host.serve(LanInvitation::loopback(server.serverPort(), identity.fingerprint(), invite.token())));
    PairSession guest(invite, nullptr, noHelper);
    const auto joined = core::runToEnd(guest.join());
    // The client connects to the port that join() returned, and the bytes end at the same server
    // and counter as in the direct run.
    const double relayed = tlsTransfer(server, received, joined.invitation.port());
    guest.close();
    host.close();

    // Memory of 1,000 waiting hosts.
    spinUntil([] { return false; }, 500);
    // Read after the relay run, so memory the service kept from it falls into the baseline and not
    // on the waiting hosts.
    const qint64 before = rssKiB(service.processId());
    std::vector<std::unique_ptr<QWebSocket>> hosts;
    int waiting = 0;
    for (int i = 0; i < 1000; ++i) {
        auto socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [&](const QString &word) {
            if (word == "waiting")
                ++waiting;
        });
        // Each host gets a newly issued room, since a shared one would not make 1,000 separate
        // waiting hosts.
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/host/%2").arg(servicePort).arg(PairInvite::issue(via).room())));
        hosts.push_back(std::move(socket));
    }
    spinUntil([&] { return waiting == 1000; }, 60000);
    spinUntil([] { return false; }, 500);
    const qint64 after = rssKiB(service.processId());

    const double mb = kBytes / 1e6;
    std::printf("TLS over loopback TCP:        %.1f MB/s\n", mb / direct);
    std::printf("TLS through quelto-pairing:   %.1f MB/s\n", mb / relayed);
    // These are seconds, so the ratio of speeds is turned round: 0.5 s direct and 2 s relayed give
    // 0.25, a quarter of the direct rate.
    std::printf("relay / direct:               %.2f\n", direct / relayed);
    std::printf("waiting hosts:                %d\n", waiting);
    std::printf("service memory per host:      %.2f KiB\n", double(after - before) / std::max(1, waiting));
    hosts.clear();
    service.kill();
    service.waitForFinished();
    return 0;
}
