// Instances of the pairing service sharing a Redis store: a guest meets its host whichever
// instance each reached, with the same order, back-pressure and ends as on one instance.
#include "support/pairing_load.h"
#include "support/pairing_service.h"
#include "support/redis_store.h"
#include "support/support.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <memory>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

constexpr qsizetype kPiece = 60000;
const QString kKey = QStringLiteral("the cluster's own shared key 0123");

QByteArray randomRoom()
{
    QByteArray room(16, Qt::Uninitialized);
    for (char &c : room)
        c = char(QRandomGenerator::global()->bounded(256));
    return room.toHex();
}

std::unique_ptr<PairingService> instance(const RedisStore &store, const QString &key = kKey)
{
    return std::make_unique<PairingService>(
        QStringList{"--metrics-port", "0", "--store", "127.0.0.1", "--store-port", QString::number(store.port),
                    "--cluster-listen", "127.0.0.1", "--cluster-port", "0"},
        QMap<QString, QString>{{"QUELTO_PAIRING_CLUSTER_KEY", key}});
}

LoadEnd::Options to(const PairingService &at)
{
    LoadEnd::Options options;
    options.port = quint16(at.port);
    return options;
}

// One client of the service: what it was told, and what it got of the other end's pattern.
struct Client {
    Client(const PairingService &at, const QByteArray &room, bool host, int index = 0)
        : end(to(at), room, host), host(host), index(index)
    {
        end.onText = [this](const QByteArray &word) { words.append(word); };
        end.onBinary = [this](const QByteArray &data) {
            if (data != loadPattern(this->index, !this->host, got, data.size()))
                corrupted = true;
            got += data.size();
        };
    }
    bool said(const QByteArray &word, core::Millis limit = 10000ms)
    {
        return spinUntil([&] { return words.contains(word) || end.ended(); }, limit) && words.contains(word);
    }
    void sendPattern(qint64 bytes)
    {
        for (qint64 offset = 0; offset < bytes; offset += kPiece)
            end.send(loadPattern(index, host, offset, qsizetype(std::min<qint64>(kPiece, bytes - offset))));
    }

    LoadEnd end;
    bool host;
    int index;
    QList<QByteArray> words;
    qint64 got = 0;
    bool corrupted = false;
};

// The word a new client of `room` at `at` is told first.
QByteArray firstWord(const PairingService &at, const QByteArray &room, bool host)
{
    Client client(at, room, host);
    spinUntil([&] { return !client.words.isEmpty() || client.end.ended(); });
    return client.words.value(0);
}

qint64 figure(const PairingService &at, const QByteArray &name)
{
    return metricFigure(httpGet(at.metricsPort, "/metrics"), name);
}

} // namespace

TEST(PairingCluster, AGuestMeetsItsHostAtAnotherInstanceAndEveryByteCrossesBeforeTheEnd)
{
    RedisStore store;
    const auto a = instance(store), b = instance(store);
    ASSERT_GT(a->port, 0);
    ASSERT_GT(b->port, 0);
    const QByteArray room = randomRoom();
    constexpr qint64 kBytes = 4 * 1024 * 1024;

    Client host(*a, room, true);
    ASSERT_TRUE(host.said("waiting"));
    Client guest(*b, room, false);
    ASSERT_TRUE(guest.said("paired"));
    ASSERT_TRUE(host.said("paired"));
    EXPECT_EQ(figure(*a, "quelto_pairing_pairings_active"), 1);
    EXPECT_EQ(figure(*b, "quelto_pairing_guests_forwarded"), 1);

    host.sendPattern(kBytes);
    ASSERT_TRUE(spinUntil([&] { return guest.got == kBytes; }, 30000ms)) << guest.got;
    // The guest's last bytes and its end right behind them: the host gets every byte first.
    guest.sendPattern(kBytes);
    guest.end.close();
    ASSERT_TRUE(spinUntil([&] { return host.end.ended() && guest.end.ended(); }, 30000ms));
    EXPECT_EQ(host.got, kBytes);
    EXPECT_FALSE(host.corrupted || guest.corrupted);
    // Each direction counted once, where its sender is.
    EXPECT_EQ(figure(*a, "quelto_pairing_relayed_bytes_total{direction=\"host_to_guest\"}"), kBytes);
    EXPECT_EQ(figure(*b, "quelto_pairing_relayed_bytes_total{direction=\"guest_to_host\"}"), kBytes);
    EXPECT_EQ(figure(*a, "quelto_pairing_relayed_bytes_total{direction=\"guest_to_host\"}"), 0);

    // The room is free again, at every instance.
    EXPECT_EQ(figure(*a, "quelto_pairing_pairings_active"), 0);
    EXPECT_EQ(figure(*b, "quelto_pairing_guests_forwarded"), 0);
    EXPECT_EQ(firstWord(*b, room, true), "waiting");
}

TEST(PairingCluster, RoomsAreOneAcrossInstances)
{
    RedisStore store;
    const auto a = instance(store), b = instance(store);
    const QByteArray room = randomRoom();
    Client host(*a, room, true);
    ASSERT_TRUE(host.said("waiting"));
    // A second host for the room elsewhere; a guest of a room that nobody holds.
    EXPECT_EQ(firstWord(*b, room, true), "busy");
    EXPECT_EQ(firstWord(*b, randomRoom(), false), "offline");
    Client guest(*b, room, false);
    ASSERT_TRUE(guest.said("paired"));
    // A second guest, at either instance.
    EXPECT_EQ(firstWord(*b, room, false), "busy");
    EXPECT_EQ(firstWord(*a, room, false), "busy");
    EXPECT_TRUE(host.end.open() && guest.end.open());
}

TEST(PairingCluster, AnInstanceWithoutTheClustersKeyReachesNoHost)
{
    RedisStore store;
    const auto a = instance(store), b = instance(store), stranger = instance(store, "somebody else's key 456789");
    const QByteArray room = randomRoom();
    Client host(*a, room, true);
    ASSERT_TRUE(host.said("waiting"));
    EXPECT_EQ(firstWord(*stranger, room, false), "offline");
    // The host was not paired with it and still waits for its own guest.
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(host.words, QList<QByteArray>{"waiting"});
    Client guest(*b, room, false);
    EXPECT_TRUE(guest.said("paired"));
}

TEST(PairingCluster, AGuestThatStopsReadingHoldsItsHostBackAcrossTheLink)
{
    RedisStore store;
    const auto a = instance(store), b = instance(store);
    const QByteArray room = randomRoom();
    Client host(*a, room, true);
    ASSERT_TRUE(host.said("waiting"));
    Client guest(*b, room, false);
    ASSERT_TRUE(guest.said("paired"));
    ASSERT_TRUE(host.said("paired"));
    guest.end.setReading(false);
    constexpr qint64 kBytes = 64 * 1024 * 1024;
    host.sendPattern(kBytes);
    // The instances hold a few queues' worth, the system's buffers on the way some more; the
    // rest waits at the host, however long the guest does not read.
    spinUntil([] { return false; }, 3000ms);
    EXPECT_GT(host.end.queued(), kBytes - 40 * 1024 * 1024) << "the host's bytes were taken as fast as it sent them";

    // Reading again, the guest gets it all, intact.
    guest.end.setReading(true);
    EXPECT_TRUE(spinUntil([&] { return guest.got == kBytes; }, 60000ms)) << guest.got;
    EXPECT_FALSE(guest.corrupted);
}

TEST(PairingCluster, TheLossOfAnInstanceEndsItsPairingsAtBothEndsAndFreesTheRooms)
{
    RedisStore store;
    const auto a = instance(store), b = instance(store), c = instance(store);
    // The guest's instance goes: the host hears the end, and its room is free.
    const QByteArray room = randomRoom();
    Client host(*a, room, true);
    ASSERT_TRUE(host.said("waiting"));
    Client guest(*b, room, false);
    ASSERT_TRUE(host.said("paired"));
    b->process.kill();
    EXPECT_TRUE(spinUntil([&] { return host.end.ended(); }, 5000ms));
    EXPECT_EQ(firstWord(*c, room, true), "waiting");

    // The host's instance goes: its guest hears the end; its room is free a few seconds later,
    // once the store no longer hears from the instance.
    const QByteArray other = randomRoom();
    Client host2(*c, other, true);
    ASSERT_TRUE(host2.said("waiting"));
    Client guest2(*a, other, false);
    ASSERT_TRUE(guest2.said("paired"));
    c->process.kill();
    EXPECT_TRUE(spinUntil([&] { return guest2.end.ended(); }, 5000ms));
    EXPECT_TRUE(spinUntil([&] { return firstWord(*a, other, true) == "waiting"; }, 10000ms));
}

TEST(PairingCluster, AHostThatCameWhileTheStoreWasAwayIsFoundOnceItIsBack)
{
    RedisStore store;
    store.stop();
    const auto a = instance(store), b = instance(store);
    const QByteArray room = randomRoom();
    // The host is not turned away: it waits here, and a guest here finds it.
    Client host(*a, room, true);
    ASSERT_TRUE(host.said("waiting"));
    EXPECT_EQ(firstWord(*b, room, false), "offline");
    ASSERT_TRUE(store.start());
    // Once the store is back, the room is claimed again and a guest elsewhere meets the host.
    std::unique_ptr<Client> guest;
    EXPECT_TRUE(spinUntil([&] {
        guest = std::make_unique<Client>(*b, room, false);
        spinUntil([&] { return !guest->words.isEmpty() || guest->end.ended(); });
        return guest->words.value(0) == "paired";
    }, 15000ms));
    EXPECT_TRUE(host.said("paired"));
}

TEST(PairingCluster, AStoppingInstanceSaysGoingAwayAndTheOthersCarryOn)
{
    RedisStore store;
    const auto a = instance(store), b = instance(store);
    // One pairing each way between the two.
    const QByteArray rooms[2] = {randomRoom(), randomRoom()};
    Client hostA(*a, rooms[0], true), hostB(*b, rooms[1], true);
    ASSERT_TRUE(hostA.said("waiting") && hostB.said("waiting"));
    Client guestB(*b, rooms[0], false), guestA(*a, rooms[1], false);
    ASSERT_TRUE(hostA.said("paired") && hostB.said("paired"));
    a->process.terminate();
    ASSERT_TRUE(a->process.waitForFinished(10000));
    EXPECT_EQ(a->process.exitCode(), 0);
    // Both pairings end at both ends; b goes on serving.
    EXPECT_TRUE(spinUntil([&] { return guestB.end.ended() && hostB.end.ended(); }, 5000ms));
    EXPECT_EQ(b->process.state(), QProcess::Running);
    EXPECT_EQ(firstWord(*b, rooms[1], true), "waiting");
}
