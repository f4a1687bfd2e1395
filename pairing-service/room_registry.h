#pragma once

#include "pairing-service/redis_client.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

namespace quelto::pairing {

// Which instance of a cluster holds which room, kept in a shared Redis store so that a guest
// meets its host whichever instance each of them reached.
//
// Each instance has a fresh identity per start and keeps a short-lived entry saying where its
// cluster port is; a room names the identity of the instance whose host waits in it. A room
// whose instance no longer renews its entry (stopped, killed, cut off) counts as free, so a
// returning or restarted instance never strands anyone and nothing must be cleaned up.
class RoomRegistry : public QObject {
public:
    enum class Claim { taken, held, unavailable };
    struct Location {
        QByteArray instance;
        QHostAddress address;
        quint16 port = 0;
    };

    // `linkAddress`/`linkPort`: where the other instances reach this one.
    RoomRegistry(const QHostAddress &store, quint16 storePort, QHostAddress linkAddress, quint16 linkPort,
                 QObject *parent = nullptr);

    const QByteArray &instance() const { return m_instance; }
    // Takes the room for a host here: `held` when a live instance has it already, `unavailable`
    // when the store cannot be reached.
    void claim(const QByteArray &room, std::function<void(Claim)> done);
    // The live instance that holds the room; none when no live one does; `failed` when the
    // store cannot be reached.
    void lookup(const QByteArray &room, std::function<void(std::optional<Location>, bool failed)> done);
    // The room is no longer held here (only if it still names this instance).
    void release(const QByteArray &room);
    // The rooms held here, claimed again every little while: their entries stay fresh, and a
    // store that lost them (restarted, or unreachable when the host came) has them again.
    void setHeldRooms(std::function<QList<QByteArray>()> rooms) { m_heldRooms = std::move(rooms); }

private:
    void beat();
    void renew();

    RedisClient m_store;
    QByteArray m_instance;
    QByteArray m_where;  // "ADDRESS PORT" of the cluster port
    QTimer m_heartbeat;
    QTimer m_renewal;
    std::function<QList<QByteArray>()> m_heldRooms;
};

} // namespace quelto::pairing
