#pragma once

#include "core/async.h"
#include "lan/invitation.h"
#include "p2p/peer_bridge.h"
#include "pairing/pair_invite.h"
#include "pairing/service_socket.h"

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace quelto {

inline const QString kRouteDirect = QStringLiteral("设备直连");
inline const QString kRouteTurn = QStringLiteral("TURN 中继");
inline const QString kRouteRelay = QStringLiteral("加密中继");

// Limits of the pairing conversation; tests may shorten them.
struct PairingTimings {
    std::chrono::milliseconds connectLimit{8000};  // the HTTP client's connection (TCP and TLS)
    std::chrono::milliseconds openLimit{10000};
    std::chrono::milliseconds firstWordLimit{8000};
    std::chrono::milliseconds pingInterval{20000};
    std::chrono::milliseconds negotiationLimit{68000};
    std::chrono::milliseconds bridgeLimit{8000};
    std::chrono::milliseconds relayAcceptLimit{10000};
    std::chrono::milliseconds relayFlushLimit{3000};  // an ending relay delivers what is queued
};

// One end's client of the pairing service for one connection code: the host registers and
// serves, the guest joins; both try the peer-to-peer road and otherwise relay the TLS bytes
// through the service.
class PairSession : public QObject {
    Q_OBJECT
public:
    struct Joined {
        LanInvitation invitation;
        QString route;
    };

    explicit PairSession(PairInvite invite, std::function<void(const QString &)> onStatus = {},
                         BridgeStarter startBridge = defaultBridgeStarter(), PairingTimings timings = {});
    ~PairSession() override;

    QCoro::Task<void> register_();
    QCoro::Task<QString> serve(LanInvitation invitation);
    QCoro::Task<Joined> join();
    static QCoro::Task<void> checkService(QUrl address, PairingTimings timings = {});
    void close();
    bool isClosed() const { return m_closed; }

    // Pieces of at most 65,536 bytes, the relay's unit of upload.
    static QList<QByteArray> relayPieces(const QByteArray &chunk);

signals:
    void messagesChanged();

private:
    struct Message {
        bool binary = false;
        QByteArray data;
    };

    QCoro::Task<void> _open(bool host, std::optional<QString> expected);
    QCoro::Task<QString> _read(std::optional<QString> expected = std::nullopt);
    QCoro::Task<void> _expect(QString word);
    QCoro::Task<PeerBridge *> _start();
    QCoro::Task<QString> _negotiateHost(LanInvitation invitation);
    QCoro::Task<Joined> _negotiateGuest();
    QCoro::Task<void> _acceptRelay(QTcpServer *server);
    void _attach(QTcpSocket *socket);
    void _upload();
    void _download();
    void _localEnded();
    void _finish();
    void send(const QString &text);
    void _queue(Message message);
    Message _take();

    PairInvite m_invite;
    std::function<void(const QString &)> m_onStatus;
    BridgeStarter m_startBridge;
    PairingTimings m_timings;
    ServiceSocket *m_socket = nullptr;
    std::deque<Message> m_messages;
    // Bytes in m_messages: above the allowance the service's connection is not read.
    qint64 m_queuedBytes = 0;
    bool m_resuming = false;
    bool m_messagesEnded = false;
    bool m_relaying = false;
    std::unique_ptr<PeerBridge> m_bridge;
    QTcpSocket *m_relaySocket = nullptr;
    QTcpServer *m_relayServer = nullptr;
    QTimer m_pingTimer;
    bool m_closed = false;
    bool m_finishing = false;
    core::CancelSignal m_closing;
};

} // namespace quelto
