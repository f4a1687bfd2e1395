#include "pairing-service/room_registry.h"

#include <QRandomGenerator>

namespace quelto::pairing {

namespace {

// An instance's entry lives this long without renewal; it is renewed three times as often, so
// a lost instance's rooms are free again a few seconds after it went.
constexpr int kInstanceMillis = 3000;
constexpr int kBeatMillis = 1000;
// A room's own entry outlives many renewals: only a store that loses it needs the next one.
constexpr int kRoomMillis = 120000;
constexpr int kRenewMillis = 30000;

const QByteArray kRoomPrefix = "quelto-pairing:room:";
const QByteArray kInstancePrefix = "quelto-pairing:instance:";

// A room held by another instance that is still alive stays its own.
const QByteArray kClaim = R"(
local holder = redis.call('GET', KEYS[1])
if holder and holder ~= ARGV[1] and redis.call('EXISTS', ARGV[3] .. holder) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1)";

const QByteArray kLookup = R"(
local holder = redis.call('GET', KEYS[1])
if not holder then return false end
local where = redis.call('GET', ARGV[1] .. holder)
if not where then return false end
return {holder, where})";

const QByteArray kRelease = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0)";

QByteArray freshIdentity()
{
    QByteArray bytes(12, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes.toHex();
}

} // namespace

RoomRegistry::RoomRegistry(const QHostAddress &store, quint16 storePort, QHostAddress linkAddress, quint16 linkPort,
                           QObject *parent)
    : QObject(parent), m_store(store, storePort, this), m_instance(freshIdentity()),
      m_where(linkAddress.toString().toLatin1() + ' ' + QByteArray::number(linkPort))
{
    m_heartbeat.setInterval(kBeatMillis);
    connect(&m_heartbeat, &QTimer::timeout, this, &RoomRegistry::beat);
    m_heartbeat.start();
    m_renewal.setInterval(kRenewMillis);
    connect(&m_renewal, &QTimer::timeout, this, &RoomRegistry::renew);
    m_renewal.start();
    m_store.onConnected = [this] {
        beat();
        renew();
    };
}

void RoomRegistry::beat()
{
    m_store.command({"SET", kInstancePrefix + m_instance, m_where, "PX", QByteArray::number(kInstanceMillis)});
}

void RoomRegistry::renew()
{
    if (!m_heldRooms || !m_store.connected())
        return;
    for (const QByteArray &room : m_heldRooms())
        claim(room, {});
}

void RoomRegistry::claim(const QByteArray &room, std::function<void(Claim)> done)
{
    m_store.command({"EVAL", kClaim, "1", kRoomPrefix + room, m_instance, QByteArray::number(kRoomMillis), kInstancePrefix},
                    [done = std::move(done)](const RedisReply &reply) {
                        if (!done)
                            return;
                        if (reply.type != RedisReply::Type::integer)
                            done(Claim::unavailable);
                        else
                            done(reply.integer == 1 ? Claim::taken : Claim::held);
                    });
}

void RoomRegistry::lookup(const QByteArray &room, std::function<void(std::optional<Location>, bool)> done)
{
    m_store.command({"EVAL", kLookup, "1", kRoomPrefix + room, kInstancePrefix},
                    [done = std::move(done)](const RedisReply &reply) {
                        if (reply.type == RedisReply::Type::nil) {
                            done(std::nullopt, false);
                            return;
                        }
                        if (reply.type != RedisReply::Type::array || reply.elements.size() != 2) {
                            done(std::nullopt, true);
                            return;
                        }
                        const QList<QByteArray> where = reply.elements[1].text.split(' ');
                        Location location;
                        location.instance = reply.elements[0].text;
                        bool portOk = false;
                        const uint port = where.size() == 2 ? where[1].toUInt(&portOk) : 0;
                        if (where.size() != 2 || !location.address.setAddress(QString::fromLatin1(where[0])) || !portOk
                            || port == 0 || port > 65535) {
                            done(std::nullopt, true);
                            return;
                        }
                        location.port = quint16(port);
                        done(location, false);
                    });
}

void RoomRegistry::release(const QByteArray &room)
{
    m_store.command({"EVAL", kRelease, "1", kRoomPrefix + room, m_instance});
}

} // namespace quelto::pairing
