// The pairing service at scale on this machine, one instance alone and one behind nginx (TLS
// ended by nginx; alone, the service serves TLS itself, so both carry the same encryption):
// resident memory per waiting host with 10,000 hosts waiting, and 500 pairings relaying at once
// (aggregate throughput, and the added one-way delay of a small message under that load).
//
//   bench/setup && build/bin/pairing_scale_bench [HOSTS] [PAIRINGS]
#include "support/nginx_front.h"
#include "support/pairing_load.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslKey>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace quelto::testkit;

namespace {

// Runs the event loop until `done` holds and returns false if the limit passes first. All sockets
// and timers here live on this thread, so they advance only while something like this runs. A
// condition that is never true turns it into a fixed pause.
bool waitUntil(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Reads the VmRSS line of the process's status: "VmRSS:  5120 kB" gives 5120. Returns 0 when there
// is no such line, as for a process that is gone.
qint64 rssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

// Sixteen random bytes as 32 hex digits, so that pairings made at the same time practically never
// meet in one room.
QByteArray randomRoom()
{
    QByteArray room(16, Qt::Uninitialized);
    for (char &c : room)
        c = char(QRandomGenerator::global()->bounded(256));
    return room.toHex();
}

QHostAddress clientAddress(int k)
{
    return QHostAddress(QStringLiteral("127.3.%1.%2").arg(k / 250).arg(k % 250 + 1));
}

// A pairing service that lives as long as this object: the constructor returns once its port is
// known, the destructor kills it and waits for its end. Port 0 lets the system choose a free port,
// and the high limits keep the service's own caps out of the measurement.
struct Service {
    explicit Service(const QStringList &extra)
    {
        process.start(QCoreApplication::applicationDirPath() + "/quelto-pairing",
                      QStringList{"--port", "0", "--capacity", "100000", "--per-address", "100000"} + extra);
        process.waitForStarted();
        waitUntil([&] { return process.canReadLine(); }, 10000);
        // The port follows the first ten characters of the line the service prints.
        port = quint16(process.readLine().trimmed().mid(10).toUInt());
    }
    ~Service()
    {
        process.kill();
        process.waitForFinished();
    }
    QProcess process;
    quint16 port = 0;
};

// Sorts its own copy, so the caller's samples keep their order. The index is rounded down: of 100
// samples, p = 0.5 takes index 49 and p = 0.99 index 98. Returns 0 for no samples.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

// `loadedP99Ms` is the delay added by the load, with the idle median already taken off. `relayed`
// counts pairings of which both ends got their full share.
struct Load {
    double mbPerSecond = 0;
    double idleMedianMs = 0;
    double loadedP99Ms = 0;
    int relayed = 0;
};

// `pairings` pairings relay `bytes` each way at once; a probe pairing sends a small stamped
// message every 20 ms, before (idle) and during the load.
Load relay(const LoadEnd::Options &base, int pairings, qint64 bytes)
{
    Load result;
    auto options = [&](int k) {
        LoadEnd::Options o = base;
        o.from = clientAddress(k);
        return o;
    };
    // The probe.
    const QByteArray probeRoom = randomRoom();
    // The probe's addresses lie above those of the load as long as there are fewer than 9999
    // pairings.
    LoadEnd probeHost(options(9999), probeRoom, true);
    std::unique_ptr<LoadEnd> probeGuest;
    bool probePaired = false;
    QElapsedTimer clock;
    clock.start();
    std::vector<double> delays;
    probeHost.onText = [&](const QByteArray &word) {
        if (word == "waiting") {
            // The guest connects only after the service has told the host "waiting", so the room
            // is there when it arrives.
            probeGuest = std::make_unique<LoadEnd>(options(9998), probeRoom, false);
            probeGuest->onBinary = [&](const QByteArray &data) {
                // The message is its own sending time in nanoseconds. Both ends read the same
                // clock in this process, so the difference is the one-way delay.
                delays.push_back(double(clock.nsecsElapsed() - data.toLongLong()) / 1e6);
            };
        } else if (word == "paired") {
            probePaired = true;
        }
    };
    waitUntil([&] { return probePaired; }, 10000);
    QTimer probeTimer;
    QObject::connect(&probeTimer, &QTimer::timeout, [&] { probeHost.send(QByteArray::number(clock.nsecsElapsed())); });
    probeTimer.start(20);
    waitUntil([&] { return delays.size() >= 100; }, 10000);
    result.idleMedianMs = percentile(delays, 0.5);
    // The probe keeps sending from here on, so the second set of delays also covers the time in
    // which the load's pairings connect.
    delays.clear();

    // The load: each end keeps up to 256 KiB queued until it has sent its share.
    struct End {
        // `sent` counts bytes handed to the socket, `got` bytes received from the peer. Each End
        // sits on the heap, so the pointers in the callbacks stay valid when `ends` grows.
        std::unique_ptr<LoadEnd> socket;
        qint64 sent = 0, got = 0;
    };
    std::vector<std::unique_ptr<End>> ends;
    const QByteArray chunk(64 * 1024, 'L');
    auto pump = [&](End *e) {
        // Tops up the queue without flooding memory: the check comes before each 64 KiB chunk, so
        // the queue stays below 320 KiB. A share of 4 MiB takes 64 chunks.
        while (e->socket->open() && e->sent < bytes && e->socket->queued() < 256 * 1024) {
            e->socket->send(chunk);
            e->sent += chunk.size();
        }
    };
    int paired = 0;
    for (int k = 0; k < pairings; ++k) {
        const QByteArray room = randomRoom();
        auto host = std::make_unique<End>();
        End *h = host.get();
        h->socket = std::make_unique<LoadEnd>(options(k), room, true);
        h->socket->onBinary = [h](const QByteArray &data) { h->got += data.size(); };
        // The room and `k` are copied because the callback runs after this round of the loop is
        // over; what it takes by reference lasts until `relay` returns.
        h->socket->onText = [&, room, k](const QByteArray &word) {
            if (word == "waiting") {
                auto guest = std::make_unique<End>();
                End *g = guest.get();
                g->socket = std::make_unique<LoadEnd>(options(k), room, false);
                g->socket->onBinary = [g](const QByteArray &data) { g->got += data.size(); };
                g->socket->onText = [&](const QByteArray &w) {
                    if (w == "paired")
                        ++paired;
                };
                ends.push_back(std::move(guest));
            } else if (word == "paired") {
                ++paired;
            }
        };
        ends.push_back(std::move(host));
    }
    // Both ends of a pairing report "paired", so 500 pairings count to 1000. The clock for the
    // throughput starts only after this.
    waitUntil([&] { return paired == 2 * pairings; }, 60000);
    const qint64 start = clock.nsecsElapsed();
    QTimer pumpTimer;
    QObject::connect(&pumpTimer, &QTimer::timeout, [&] {
        for (auto &e : ends)
            pump(e.get());
    });
    pumpTimer.start(1);
    waitUntil([&] {
        // An end whose connection has closed counts as finished, so one dropped connection does
        // not hold the run until the ten-minute limit.
        return std::all_of(ends.begin(), ends.end(), [&](const auto &e) { return e->got >= bytes || e->socket->ended(); });
    }, 600000);
    const double seconds = double(clock.nsecsElapsed() - start) / 1e9;
    pumpTimer.stop();
    probeTimer.stop();
    qint64 total = 0;
    for (const auto &e : ends) {
        // Both directions add up: 500 pairings at 4 MiB each way make about 4194 MB, in units of a
        // million bytes.
        total += e->got;
        result.relayed += e->got >= bytes;
    }
    // Two full ends make one relayed pairing.
    result.relayed /= 2;
    result.mbPerSecond = double(total) / 1e6 / seconds;
    result.loadedP99Ms = percentile(delays, 0.99) - result.idleMedianMs;
    return result;
}

// The processes that `pid` started (nginx's workers under its master).
QList<qint64> childPids(qint64 pid)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    QList<qint64> pids;
    if (children.open(QIODevice::ReadOnly)) {
        // The list is separated by spaces and may end with one, which leaves an empty word to
        // skip.
        for (const QByteArray &word : children.readAll().split(' '))
            if (!word.trimmed().isEmpty())
                pids.append(word.trimmed().toLongLong());
    }
    return pids;
}

qint64 rssKiB(const QList<qint64> &pids)
{
    qint64 sum = 0;
    for (const qint64 pid : pids)
        sum += rssKiB(pid);
    return sum;
}

// Resident memory per waiting host of the service and, when given, of nginx's workers.
std::pair<double, double> memoryPerHost(const LoadEnd::Options &base, qint64 servicePid, int hosts,
                                        const QList<qint64> &nginxWorkers = {})
{
    // Lets the service settle before the first reading, since whatever it allocates later is
    // charged to the hosts.
    waitUntil([] { return false; }, 300);
    const qint64 before = rssKiB(servicePid);
    const qint64 nginxBefore = rssKiB(nginxWorkers);
    std::vector<std::unique_ptr<LoadEnd>> waiting;
    int ready = 0;
    for (int k = 0; k < hosts; ++k) {
        LoadEnd::Options o = base;
        o.from = clientAddress(k);
        waiting.push_back(std::make_unique<LoadEnd>(o, randomRoom(), true));
        waiting.back()->onText = [&](const QByteArray &word) { ready += word == "waiting"; };
        // Holds back new connections after every 500. At k = 999 at least 500 hosts must be
        // waiting, which keeps at most about 1000 still connecting, unless the 30 seconds run out.
        if (k % 500 == 499)
            waitUntil([&] { return ready > k - 500; }, 30000);
    }
    waitUntil([&] { return ready == hosts; }, 120000);
    waitUntil([] { return false; }, 500);
    // Read while `waiting` still holds the connections open; they close when the function returns.
    const qint64 after = rssKiB(servicePid);
    const qint64 nginxAfter = rssKiB(nginxWorkers);
    std::printf("  %d of %d hosts waiting\n", ready, hosts);
    // Divides by the hosts that really wait, not by those asked for; the 1 avoids dividing by
    // zero. Without nginx workers the second figure is 0.
    return {double(after - before) / std::max(1, ready), double(nginxAfter - nginxBefore) / std::max(1, ready)};
}

} // namespace

// Runs the memory measurement and then the relay, each first with the service alone and then
// behind nginx. Every setup has its own block, so its processes are stopped before the next one
// starts.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Each connection takes a descriptor here and in the service. Child processes inherit the
    // limit, so it is raised before any of them starts.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const int hosts = argc > 1 ? atoi(argv[1]) : 10000;
    const int pairings = argc > 2 ? atoi(argv[2]) : 500;
    const qint64 bytes = 4 * 1024 * 1024;

    // A certificate for the service alone and for nginx.
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                              dir.filePath("key.pem"), "-out", dir.filePath("cert.pem"), "-days", "2", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    openssl.waitForFinished(30000);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The certificate signs itself, so the clients need it as their authority to accept the
    // service's TLS.
    tls.setCaCertificates(QSslCertificate::fromPath(dir.filePath("cert.pem")));

    std::printf("memory, %d waiting hosts (plain connections to one instance):\n", hosts);
    {
        Service alone({});
        LoadEnd::Options plain;
        plain.port = alone.port;
        std::printf("  service: %.2f KiB per waiting host (target <= 8)\n",
                    memoryPerHost(plain, alone.process.processId(), hosts).first);
    }
    {
        Service behind({"--trusted-proxy", "127.0.0.1"});
        // Needs the service's port, so it is created second, and it is therefore destroyed first,
        // before the service it forwards to.
        NginxFront nginx(QStringLiteral(QUELTO_SOURCE_DIR "/deploy/nginx/quelto-pairing.conf"), {behind.port});
        if (!nginx.ok) {
            std::printf("nginx did not start: %s\n", nginx.log().constData());
            return 1;
        }
        std::printf("behind nginx (TLS at nginx):\n");
        // The workers are listed before any host connects, so the readings before and after cover
        // the same processes.
        const auto [service, front] =
            memoryPerHost(nginx.client(), behind.process.processId(), hosts, childPids(nginx.process.processId()));
        std::printf("  service: %.2f KiB per waiting host\n", service);
        std::printf("  nginx: %.2f KiB per waiting host (target < 16)\n", front);
    }

    std::printf("%d pairings relaying %lld MiB each way at once, a probe message every 20 ms:\n", pairings,
                bytes / (1024 * 1024));
    {
        Service alone({"--tls-cert", dir.filePath("cert.pem"), "--tls-key", dir.filePath("key.pem")});
        LoadEnd::Options o;
        o.port = alone.port;
        o.tls = tls;
        const Load l = relay(o, pairings, bytes);
        std::printf("  alone (TLS at the service): %d relayed, %.0f MB/s in all; probe idle median %.2f ms, added p99 "
                    "under load %.1f ms\n",
                    l.relayed, l.mbPerSecond, l.idleMedianMs, l.loadedP99Ms);
    }
    {
        Service behind({"--trusted-proxy", "127.0.0.1"});
        NginxFront nginx(QStringLiteral(QUELTO_SOURCE_DIR "/deploy/nginx/quelto-pairing.conf"), {behind.port});
        const Load l = relay(nginx.client(), pairings, bytes);
        std::printf("  behind nginx (TLS at nginx): %d relayed, %.0f MB/s in all; probe idle median %.2f ms, added p99 "
                    "under load %.1f ms\n",
                    l.relayed, l.mbPerSecond, l.idleMedianMs, l.loadedP99Ms);
    }
    return 0;
}
