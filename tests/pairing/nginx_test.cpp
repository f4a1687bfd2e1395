// Several pairing service instances behind Debian's nginx, set up from the deployment's own
// configuration: rooms spread by consistent hashing, TLS ended by nginx, the client's address
// passed on, an instance lost; and as a cluster sharing a store, instances lost, returning and
// restarted in turn while people pair.
#include "support/nginx_front.h"
#include "support/pairing_load.h"
#include "support/pairing_service.h"
#include "support/redis_store.h"
#include "support/support.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

constexpr qsizetype kMessage = 64 * 1024;

QByteArray randomRoom()
{
    QByteArray room(16, Qt::Uninitialized);
    for (char &c : room)
        c = char(QRandomGenerator::global()->bounded(256));
    return room.toHex();
}

// A pairing through the front: both ends upgrade, the host waits, the guest joins, and then each
// sends `bytes` in 64 KiB messages and checks every byte of what the other sent.
struct Pairing {
    Pairing(const LoadEnd::Options &options, QByteArray room, int index, qint64 bytes)
        : room(std::move(room)), index(index), bytes(bytes), m_options(options)
    {
        host = std::make_unique<LoadEnd>(options, this->room, true);
        host->onText = [this](const QByteArray &word) {
            if (word == "waiting" && !guest) {
                guest = std::make_unique<LoadEnd>(m_options, this->room, false);
                guest->onText = [this](const QByteArray &w) { words += "guest:" + w + " "; if (w == "paired") start(false); };
                guest->onBinary = [this](const QByteArray &data) { receive(false, data); };
            } else if (word == "paired") {
                start(true);
            }
            words += "host:" + word + " ";
        };
        host->onBinary = [this](const QByteArray &data) { receive(true, data); };
    }
    void start(bool fromHost)
    {
        LoadEnd *end = fromHost ? host.get() : guest.get();
        for (qint64 sent = 0; sent < bytes; sent += kMessage)
            end->send(loadPattern(index, fromHost, sent, qsizetype(std::min<qint64>(kMessage, bytes - sent))));
    }
    void receive(bool atHost, const QByteArray &data)
    {
        qint64 &got = atHost ? hostGot : guestGot;
        if (data != loadPattern(index, !atHost, got, data.size()))
            corrupted = true;
        got += data.size();
    }
    bool relayed() const { return hostGot == bytes && guestGot == bytes; }
    bool ended() const { return host->ended() && (!guest || guest->ended()); }
    bool paired() const { return words.contains("host:paired") && words.contains("guest:paired"); }

    QByteArray room;
    int index;
    qint64 bytes;
    std::unique_ptr<LoadEnd> host, guest;
    qint64 hostGot = 0, guestGot = 0;
    bool corrupted = false;
    QByteArray words;

private:
    LoadEnd::Options m_options;
};

void raiseFileLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Client k's own loopback address, so that each counts as a client of its own behind nginx.
QHostAddress clientAddress(int k)
{
    return QHostAddress(QStringLiteral("127.1.%1.%2").arg(k / 250).arg(k % 250 + 1));
}

// Pairings started together through the front: all of them pair, relay `bytes` both ways intact
// and end at both ends; what went wrong otherwise, one line each.
QStringList pairAll(const NginxFront &nginx, int count, int firstClient, qint64 bytes)
{
    std::vector<std::unique_ptr<Pairing>> pairings;
    for (int k = 0; k < count; ++k)
        pairings.push_back(std::make_unique<Pairing>(nginx.client(clientAddress(firstClient + k)), randomRoom(), k, bytes));
    spinUntil([&] {
        return std::all_of(pairings.begin(), pairings.end(), [](const auto &p) { return p->relayed() || p->ended(); });
    }, 60000ms);
    QStringList wrong;
    for (const auto &p : pairings) {
        if (!p->relayed() || p->corrupted)
            wrong.append(QStringLiteral("pairing %1: %2 host got %3, guest got %4%5; host %6")
                             .arg(p->index)
                             .arg(QString::fromLatin1(p->words))
                             .arg(p->hostGot)
                             .arg(p->guestGot)
                             .arg(p->corrupted ? ", corrupted" : "")
                             .arg(QString::fromLatin1(p->host->status())));
        p->host->close();
    }
    spinUntil([&] {
        return std::all_of(pairings.begin(), pairings.end(), [](const auto &p) { return p->ended(); });
    }, 10000ms);
    for (const auto &p : pairings)
        if (!p->ended())
            wrong.append(QStringLiteral("pairing %1 left open").arg(p->index));
    return wrong;
}

} // namespace

TEST(PairingBehindNginx, RoomsSpreadOverInstancesSurviveTheLossOfOneAndClientsKeepTheirAddresses)
{
    raiseFileLimit();
    const QStringList options{"--trusted-proxy", "127.0.0.1", "--per-address", "2", "--metrics-port", "0"};
    std::vector<std::unique_ptr<PairingService>> instances;
    QList<int> ports;
    for (int i = 0; i < 3; ++i) {
        instances.push_back(std::make_unique<PairingService>(options));
        ASSERT_GT(instances.back()->port, 0);
        ASSERT_GT(instances.back()->metricsPort, 0);
        ports.append(instances.back()->port);
    }
    NginxFront nginx(QStringLiteral(QUELTO_SOURCE_DIR "/deploy/nginx/quelto-pairing.conf"), ports);
    ASSERT_TRUE(nginx.ok) << "nginx did not start with the deployment's configuration: " << nginx.log().data();

    // 300 pairings across random rooms, 100 at a time, each relaying 1 MiB both ways.
    constexpr int kPairings = 300;
    constexpr qint64 kBytes = 1024 * 1024;
    int intact = 0;
    for (int wave = 0; wave < kPairings / 100; ++wave) {
        std::vector<std::unique_ptr<Pairing>> pairings;
        for (int k = wave * 100; k < (wave + 1) * 100; ++k)
            pairings.push_back(std::make_unique<Pairing>(nginx.client(clientAddress(k)), randomRoom(), k, kBytes));
        spinUntil([&] {
            return std::all_of(pairings.begin(), pairings.end(), [](const auto &p) { return p->relayed() || p->ended(); });
        }, 120000ms);
        for (const auto &p : pairings) {
            EXPECT_TRUE(p->relayed() && !p->corrupted)
                << "pairing " << p->index << ": " << p->words.data() << " host got " << p->hostGot << ", guest got " << p->guestGot
                << (p->corrupted ? ", corrupted" : "") << "; host " << p->host->status().data();
            intact += p->relayed() && !p->corrupted;
        }
    }
    EXPECT_EQ(intact, kPairings);

    // Every instance served some, and together exactly what was relayed; no room in the figures.
    qint64 relayed = 0;
    for (const auto &instance : instances) {
        const QByteArray metrics = httpGet(instance->metricsPort, "/metrics");
        const qint64 hostToGuest = metricFigure(metrics, "quelto_pairing_relayed_bytes_total{direction=\"host_to_guest\"}");
        EXPECT_GT(hostToGuest, 0) << "an instance that served no pairing";
        relayed += hostToGuest;
        EXPECT_EQ(metricFigure(metrics, "quelto_pairing_limit_refusals_total{limit=\"per_address\"}"), 0)
            << "clients behind nginx were counted as one";
    }
    EXPECT_EQ(relayed, kPairings * kBytes);

    // 30 pairings that stay open; then one instance goes away.
    std::vector<std::unique_ptr<Pairing>> open;
    for (int k = 0; k < 30; ++k)
        open.push_back(std::make_unique<Pairing>(nginx.client(clientAddress(1000 + k)), randomRoom(), k, kMessage));
    ASSERT_TRUE(spinUntil([&] {
        return std::all_of(open.begin(), open.end(), [](const auto &p) { return p->relayed(); });
    }, 30000ms));
    const qint64 pairedOnLost = metricFigure(httpGet(instances[1]->metricsPort, "/metrics"), "quelto_pairing_pairings_active");
    ASSERT_GT(pairedOnLost, 0);
    instances[1]->process.kill();
    instances[1]->process.waitForFinished();
    // Its pairings end, at both ends; the others stay.
    spinUntil([&] {
        return std::count_if(open.begin(), open.end(), [](const auto &p) { return p->ended(); }) >= pairedOnLost;
    }, 10000ms);
    spinUntil([] { return false; }, 500ms);
    QList<QByteArray> lostRooms;
    for (const auto &p : open) {
        EXPECT_EQ(p->host->ended(), p->guest->ended()) << "one end of a pairing was left open";
        if (p->ended())
            lostRooms.append(p->room);
        else
            EXPECT_TRUE(p->host->open() && p->guest->open());
    }
    EXPECT_EQ(lostRooms.size(), pairedOnLost);
    // New pairings, the lost rooms among them, succeed on the live instances.
    std::vector<std::unique_ptr<Pairing>> again;
    for (int k = 0; k < 30; ++k) {
        const QByteArray room = k < lostRooms.size() ? lostRooms[k] : randomRoom();
        again.push_back(std::make_unique<Pairing>(nginx.client(clientAddress(2000 + k)), room, k, kMessage));
    }
    spinUntil([&] {
        return std::all_of(again.begin(), again.end(), [](const auto &p) { return p->relayed() || p->ended(); });
    }, 30000ms);
    for (const auto &p : again)
        EXPECT_TRUE(p->relayed() && !p->corrupted) << "after the loss: " << p->words.data();

    // The per-address limit (2) counts each client behind nginx by its own address: seven hosts
    // from one address over two live instances cannot all be taken, seven from seven can. A
    // header the client sets itself is replaced by nginx.
    auto hosts = [&](bool oneAddress, const QByteArray &headers) {
        std::vector<std::unique_ptr<LoadEnd>> ends;
        for (int k = 0; k < 7; ++k) {
            LoadEnd::Options o = nginx.client(oneAddress ? QHostAddress("127.2.0.1") : clientAddress(3000 + k));
            o.headers = headers + (headers.isEmpty() ? "" : QByteArray::number(k) + "\r\n");
            ends.push_back(std::make_unique<LoadEnd>(o, randomRoom(), true));
        }
        spinUntil([&] {
            return std::all_of(ends.begin(), ends.end(), [](const auto &e) { return e->open() || e->ended(); });
        }, 10000ms);
        int refused = 0;
        for (const auto &e : ends)
            refused += e->status() == "HTTP/1.1 429 Too Many Requests";
        return refused;
    };
    EXPECT_GE(hosts(true, {}), 3) << "four places on two instances for one client";
    EXPECT_GE(hosts(true, "X-Real-IP: 198.51.100."), 3) << "a forged X-Real-IP passed nginx";
    EXPECT_EQ(hosts(false, {}), 0);
}

TEST(PairingBehindNginx, AClusterStrandsNobodyWhileInstancesAreLostReturnAndRestartInTurn)
{
    raiseFileLimit();
    RedisStore store;
    const QStringList options{"--trusted-proxy", "127.0.0.1", "--per-address", "8", "--metrics-port", "0",
                              "--store", "127.0.0.1", "--store-port", QString::number(store.port),
                              "--cluster-listen", "127.0.0.1", "--cluster-port", "0"};
    const QMap<QString, QString> key{{"QUELTO_PAIRING_CLUSTER_KEY", "the test cluster's shared key"}};
    std::vector<std::unique_ptr<PairingService>> instances;
    QList<int> ports;
    for (int i = 0; i < 3; ++i) {
        instances.push_back(std::make_unique<PairingService>(options, key));
        ASSERT_GT(instances.back()->port, 0);
        ports.append(instances.back()->port);
    }
    // An instance that failed is tried again after 2 s (the deployment's 10 s, shortened).
    NginxFront nginx(QStringLiteral(QUELTO_SOURCE_DIR "/deploy/nginx/quelto-pairing.conf"), ports,
                     QStringLiteral("max_fails=1 fail_timeout=2s"));
    ASSERT_TRUE(nginx.ok) << nginx.log().data();
    const auto restart = [&](int i) {
        instances[i] = std::make_unique<PairingService>(options + QStringList{"--port", QString::number(ports[i])}, key);
        return instances[i]->port == ports[i];
    };
    constexpr qint64 kBytes = 256 * 1024;
    // Whether nginx sends new clients to instance i again: hosts of fresh rooms until one waits there.
    int probes = 0;
    const auto takenBack = [&](int i) {
        return spinUntil([&] {
            std::vector<std::unique_ptr<LoadEnd>> hosts;
            int answered = 0;
            for (int k = 0; k < 6; ++k) {
                hosts.push_back(std::make_unique<LoadEnd>(nginx.client(clientAddress(5000 + probes++ % 200)), randomRoom(), true));
                hosts.back()->onText = [&answered](const QByteArray &) { ++answered; };
            }
            spinUntil([&] { return answered == 6; }, 3000ms);
            return metricFigure(httpGet(instances[i]->metricsPort, "/metrics"), "quelto_pairing_rooms_waiting") > 0;
        }, 20000ms);
    };

    // One instance is lost; hosts come while it is away, so that its rooms wait on the others.
    instances[1]->process.kill();
    instances[1]->process.waitForFinished();
    std::vector<std::unique_ptr<LoadEnd>> waiting;
    QList<QByteArray> rooms;
    for (int k = 0; k < 16; ++k) {
        rooms.append(randomRoom());
        waiting.push_back(std::make_unique<LoadEnd>(nginx.client(clientAddress(k)), rooms.back(), true));
    }
    QList<QByteArray> said(16);
    for (int k = 0; k < 16; ++k)
        waiting[k]->onText = [&said, k](const QByteArray &word) { said[k] += word + " "; };
    ASSERT_TRUE(spinUntil([&] { return std::all_of(said.begin(), said.end(), [](const auto &w) { return !w.isEmpty(); }); },
                          20000ms));
    for (const QByteArray &words : said)
        ASSERT_EQ(words, "waiting ");
    // It returns, and nginx takes it back: the guests of those rooms that now land on it meet
    // their hosts where they wait; and fresh pairings started meanwhile are not split.
    ASSERT_TRUE(restart(1));
    const QStringList during = pairAll(nginx, 16, 100, kBytes);
    EXPECT_TRUE(during.isEmpty()) << during.join('\n').toStdString();
    ASSERT_TRUE(takenBack(1)) << "nginx did not send clients to the returned instance again";
    std::vector<std::unique_ptr<LoadEnd>> guests;
    for (int k = 0; k < 16; ++k) {
        guests.push_back(std::make_unique<LoadEnd>(nginx.client(clientAddress(200 + k)), rooms[k], false));
        guests.back()->onText = [&said, k](const QByteArray &word) { said[k] += word + " "; };
    }
    EXPECT_TRUE(spinUntil([&] {
        return std::all_of(said.begin(), said.end(), [](const auto &w) { return w.count("paired") == 2 || w.contains("offline"); });
    }, 20000ms));
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(said[k].count("paired"), 2) << "room " << k << ": " << said[k].data();
    EXPECT_GT(metricFigure(httpGet(instances[1]->metricsPort, "/metrics"), "quelto_pairing_guests_forwarded"), 0)
        << "no guest landed on the returned instance: the sequence was not tried";
    waiting.clear();
    guests.clear();

    // A rolling restart of all three, people pairing all along: while each is away, and once
    // it is back; the next goes once nginx has taken the last one back, as an operator does.
    for (int i = 0; i < 3; ++i) {
        instances[i]->process.terminate();
        ASSERT_TRUE(instances[i]->process.waitForFinished(10000));
        const QStringList away = pairAll(nginx, 12, 300 + 100 * i, kBytes);
        EXPECT_TRUE(away.isEmpty()) << "instance " << i << " away: " << away.join('\n').toStdString();
        ASSERT_TRUE(restart(i));
        const QStringList back = pairAll(nginx, 12, 350 + 100 * i, kBytes);
        EXPECT_TRUE(back.isEmpty()) << "instance " << i << " back: " << back.join('\n').toStdString();
        ASSERT_TRUE(takenBack(i)) << "instance " << i;
    }
    // Nothing is left waiting anywhere once the last probes have gone.
    spinUntil([] { return false; }, 500ms);
    for (const auto &instance : instances) {
        const QByteArray metrics = httpGet(instance->metricsPort, "/metrics");
        EXPECT_EQ(metricFigure(metrics, "quelto_pairing_rooms_waiting"), 0);
        EXPECT_EQ(metricFigure(metrics, "quelto_pairing_guests_forwarded"), 0);
    }
}
