/*
 * Runs one end of a pairing conversation over a WebSocket to the service, agrees on a route with
 * the other end, and on the relay route copies bytes between a local TCP socket and the service.
 * Incoming messages share one queue: the negotiation takes them through _read, the relay through
 * _download, and messagesChanged wakes both. A host calls register_ before serve, because serve
 * expects an open connection; join opens its own. The session can be closed or destroyed while a
 * coroutine is suspended, hence the checks of `self` and m_closed after waits.
 */
#include "pairing/pair_session.h"

#include "core/errors.h"
#include "core/sockets.h"
#include "p2p/ticket.h"


namespace quelto {

namespace {

constexpr qsizetype kRelayPiece = 65536;
// Stop reading the local connection while this much is still queued for the service.
constexpr qint64 kUploadBacklog = 1024 * 1024;
// Limit for bytes the local socket has not yet sent on. Once it is reached the message queue stops
// draining, fills up, and in turn pauses reading from the service.
constexpr qint64 kDownloadBacklog = 1024 * 1024;
// Messages from the service held for the local end (or the negotiation) before reading stops.
constexpr qint64 kQueueAllowance = 1024 * 1024;

PairingFailure failure(const char *message, bool unreachable = false)
{
    return PairingFailure(QString::fromUtf8(message), unreachable);
}

PairingFailure wordFailure(const QString &word)
{
    if (word == QLatin1String("offline"))
        return failure("设备已离线或连接码有误，请确认机主仍在共享。");
    if (word == QLatin1String("busy"))
        return failure("这份邀请已被使用，请让机主重新共享。");
    if (word == QLatin1String("full"))
        return failure("配对服务已满，请稍后重试。");
    // Callers test isErrorWord first, so what arrives here is "unauthorized".
    return failure("服务拒绝创建邀请，请检查共享端的服务凭据。");
}

bool isErrorWord(const QString &text)
{
    return text == QLatin1String("offline") || text == QLatin1String("busy") || text == QLatin1String("full")
        || text == QLatin1String("unauthorized");
}

const PairingFailure kCancelled = PairingFailure(QStringLiteral("连接已取消。"));

} // namespace

PairSession::PairSession(PairInvite invite, std::function<void(const QString &)> onStatus, BridgeStarter startBridge,
                         PairingTimings timings)
    : m_invite(std::move(invite)), m_onStatus(std::move(onStatus)), m_startBridge(std::move(startBridge)),
      m_timings(timings)
{
    m_pingTimer.setInterval(m_timings.pingInterval);
    connect(&m_pingTimer, &QTimer::timeout, this, [this] {
        if (m_socket && !m_closed)
            m_socket->ping();
    });
}

PairSession::~PairSession()
{
    close();
}

QList<QByteArray> PairSession::relayPieces(const QByteArray &chunk)
{
    QList<QByteArray> pieces;
    // 150,000 bytes give pieces of 65,536, 65,536 and 18,928; an empty chunk gives none.
    for (qsizetype offset = 0; offset < chunk.size(); offset += kRelayPiece)
        pieces.append(chunk.mid(offset, kRelayPiece));
    return pieces;
}

void PairSession::_queue(Message message)
{
    // The message that crosses the allowance is still kept: pausing only holds back later ones.
    // This sum must change together with m_messages, here, in _take and in close.
    m_queuedBytes += message.data.size();
    m_messages.push_back(std::move(message));
    // The local end (or the negotiation) is behind: let the service's connection wait, so that
    // the service stops forwarding instead of this program holding whatever the peer sends.
    if (m_queuedBytes > kQueueAllowance && m_socket)
        m_socket->setPaused(true);
    emit messagesChanged();
}

PairSession::Message PairSession::_take()
{
    Message message = std::move(m_messages.front());
    m_messages.pop_front();
    m_queuedBytes -= message.data.size();
    // Reading goes on from the event loop: going on here would deliver messages in the middle of
    // the caller's own delivery, ahead of the one just taken.
    if (m_queuedBytes <= kQueueAllowance / 2 && m_socket && m_socket->paused() && !m_resuming) {
        // Keeps a single resumption pending however many messages are taken before the event loop
        // runs. Pausing above 1 MiB and resuming at 512 KiB avoids switching back and forth on
        // single messages.
        m_resuming = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_resuming = false;
                // Checked again because the session may have closed or the queue grown since this
                // was posted. If the queue is too full now, a later _take posts a new attempt.
                if (!m_closed && m_socket && m_queuedBytes <= kQueueAllowance / 2)
                    m_socket->setPaused(false);
            },
            Qt::QueuedConnection);
    }
    return message;
}

void PairSession::send(const QString &text)
{
    // Text sent without a socket or after closing is dropped silently; callers that need to know
    // check m_closed themselves.
    if (m_socket && !m_closed)
        m_socket->sendTextMessage(text);
}

QCoro::Task<void> PairSession::_open(bool host, std::optional<QString> expected)
{
    QPointer<PairSession> self(this);
    const QUrl via = m_invite.via();
    QUrl url;
    url.setScheme(via.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(via.host());
    // port() is -1 when the address names none, and -1 here likewise means the default port of the
    // new scheme.
    url.setPort(via.port());
    // The service sees the derived room, not the code: "/v1/host/" or "/v1/join/" followed by 32
    // hex digits.
    url.setPath(QStringLiteral("/v1/") + (host ? QStringLiteral("host") : QStringLiteral("join")) + u'/' + m_invite.room());
    QList<QPair<QByteArray, QByteArray>> headers;
    if (host && !qEnvironmentVariable("QUELTO_HOST_KEY").isEmpty())
        headers.append({"Authorization", "Bearer " + qEnvironmentVariable("QUELTO_HOST_KEY").toUtf8()});

    // close() would not find a socket created after it had run, so a closed session must not
    // create one.
    if (m_closed)
        throw kCancelled;
    m_socket = new ServiceSocket(this);
    ServiceSocket *socket = m_socket;
    connect(socket, &ServiceSocket::textMessageReceived, this, [this](const QString &text) {
        _queue({false, text.toUtf8()});
    });
    connect(socket, &ServiceSocket::binaryMessageReceived, this, [this](const QByteArray &data) {
        _queue({true, data});
    });
    // Only marks the end. Messages already queued stay readable, and _read and _download deal with
    // them before they act on this flag.
    connect(socket, &ServiceSocket::disconnected, this, [this] {
        m_messagesEnded = true;
        emit messagesChanged();
    });
    // A refused upgrade and a refused port both report "connection refused"; what tells them
    // apart is whether the upgrade request had been written.
    auto requestWritten = std::make_shared<bool>(false);
    // The flag is shared because this connection stays on the socket after the coroutine's own
    // variables are gone.
    connect(socket, &ServiceSocket::bytesWritten, this, [requestWritten] { *requestWritten = true; });
    socket->open(url, headers);

    // First the connection itself (the upgrade request is written once it stands), then the
    // rest of the time for the upgrade; closing the session ends either wait at once.
    int outcome = core::Race::TimedOut;
    {
        core::Race race;
        race.on(socket, &ServiceSocket::connected, 0)
            .on(socket, &ServiceSocket::errorOccurred, 1)
            .on(m_closing, 2)
            .within(m_timings.connectLimit);
        outcome = co_await race;
    }
    if (!self || outcome == 2)
        throw kCancelled;
    // Nothing was written, so the connection itself never stood: the service counts as
    // unreachable. If the request did go out, only the reply is late and the wait continues below.
    if (outcome == core::Race::TimedOut && !*requestWritten) {
        socket->abort();
        throw failure("无法到达配对服务，请检查网络与服务地址。", true);
    }
    // With the default limits 8 s have passed and the upgrade gets 10 - 8 = 2 s more. The max()
    // guards against an openLimit set below connectLimit.
    if (outcome == core::Race::TimedOut) {
        core::Race race;
        race.on(socket, &ServiceSocket::connected, 0)
            .on(socket, &ServiceSocket::errorOccurred, 1)
            .on(m_closing, 2)
            .within(std::max(m_timings.openLimit - m_timings.connectLimit, core::Millis(0)));
        outcome = co_await race;
        if (!self || outcome == 2)
            throw kCancelled;
    }
    if (outcome == core::Race::TimedOut) {
        socket->abort();
        throw failure("服务连接超时，请检查服务地址和网络。", true);
    }
    if (outcome == 1 || outcome == core::Race::Destroyed) {
        // Read before abort(), so that they describe the failure and not the abort.
        const auto error = socket->error();
        const QString text = socket->errorString();
        socket->abort();
        if (m_closed)
            throw kCancelled;
        // Must come before the test for a refused connection below: a refused upgrade reports that
        // same error code, and the text is more precise.
        if (text.contains(QLatin1String("Unhandled http status code")))
            throw failure("服务未接受 WebSocket 连接，请确认地址指向Quelto配对服务并允许 WebSocket 升级。");
        if (error == QAbstractSocket::HostNotFoundError || text.toLower().contains(QLatin1String("failed host lookup"))
            || text.toLower().contains(QLatin1String("host not found")))
            throw failure("配对服务域名解析失败，请核对地址和网络。", true);
        if (error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError)
            throw failure("配对服务的 HTTPS 证书未通过验证。");
        if (error == QAbstractSocket::ConnectionRefusedError) {
            if (*requestWritten)
                throw failure("服务未接受 WebSocket 连接，请确认地址指向Quelto配对服务并允许 WebSocket 升级。");
            throw failure("服务端口拒绝连接，请确认配对服务已启动并开放 HTTPS。", true);
        }
        if (error == QAbstractSocket::RemoteHostClosedError && *requestWritten)
            throw failure("无法连接配对服务，请检查服务地址、网络和 WebSocket 配置。");
        throw failure("无法到达配对服务，请检查网络与服务地址。", true);
    }
    if (m_closed) {
        socket->abort();
        throw kCancelled;
    }
    m_pingTimer.start();
    // A host is greeted with "waiting" and a guest with "paired". checkService passes "offline",
    // which would otherwise be an error.
    const QString word = expected ? *expected : (host ? QStringLiteral("waiting") : QStringLiteral("paired"));
    try {
        co_await core::withTimeout(_expect(word), m_timings.firstWordLimit, failure("配对服务回应超时。", true));
    } catch (const PairingFailure &) {
        // These already carry a message for the user, such as the one for "busy"; other exceptions
        // are replaced by a general one.
        throw;
    } catch (const std::exception &) {
        throw failure("无法连接配对服务，请检查服务地址、网络和 WebSocket 配置。");
    }
}

// Returns the next text message, waiting for it if needed. There is no time limit here; callers
// that want one wrap the call in withTimeout. An error word throws unless it is the expected one,
// so "offline" is returned to checkService but fails a negotiation.
QCoro::Task<QString> PairSession::_read(std::optional<QString> expected)
{
    QPointer<PairSession> self(this);
    for (;;) {
        // `self` comes first: after a wait the session may be gone, and then m_closed must not be
        // read.
        if (!self || m_closed)
            throw kCancelled;
        if (!m_messages.empty()) {
            Message message = _take();
            if (message.binary)
                throw failure("会话消息异常，请让两端使用同一版本。");
            const QString text = QString::fromUtf8(message.data);
            if (expected && text == *expected)
                co_return text;
            if (isErrorWord(text))
                throw wordFailure(text);
            co_return text;
        }
        // Tested after the queue, so a last word such as "full" is still reported when the service
        // disconnects right behind it.
        if (m_messagesEnded)
            throw failure("配对连接已断开，请检查机主窗口和服务网络后重新连接。");
        core::Race race;
        // Waking up does not prove that a message is there, since the signal also announces the
        // end and closing; the loop looks again.
        race.on(this, &PairSession::messagesChanged, 0);
        co_await race;
    }
}

QCoro::Task<void> PairSession::_expect(QString word)
{
    const QString text = co_await _read(word);
    if (text != word)
        throw failure("配对协议不匹配，请更新两端。");
}

QCoro::Task<void> PairSession::register_()
{
    co_await _open(true, std::nullopt);
}

QCoro::Task<QString> PairSession::serve(LanInvitation invitation)
{
    // Waits without a time limit until a guest comes or the session ends. The negotiation limit
    // starts counting only after that.
    co_await _expect(QStringLiteral("paired"));
    co_return co_await core::withTimeout(_negotiateHost(invitation), m_timings.negotiationLimit,
                                         TimeoutError("Pairing negotiation timed out"));
}

QCoro::Task<PairSession::Joined> PairSession::join()
{
    co_await _open(false, std::nullopt);
    co_return co_await core::withTimeout(_negotiateGuest(), m_timings.negotiationLimit,
                                         TimeoutError("Pairing negotiation timed out"));
}

QCoro::Task<PeerBridge *> PairSession::_start()
{
    QPointer<PairSession> self(this);
    auto bridge = co_await m_startBridge();
    // close() could not reach a bridge that was still starting, so it is closed here. Otherwise
    // m_bridge takes ownership, and the returned pointer is valid only as long as m_bridge holds
    // it.
    if (!self || m_closed) {
        bridge->close();
        throw kCancelled;
    }
    m_bridge = std::move(bridge);
    co_return m_bridge.get();
}

// The order of messages is fixed: the host sends pin, proof and offer; the guest sends an answer
// or "skip"; after an answer the guest adds "ready" or "failed"; the host decides with "direct" or
// "relay". Both ends must read and send in step, because words are matched by position alone.
QCoro::Task<QString> PairSession::_negotiateHost(LanInvitation invitation)
{
    QPointer<PairSession> self(this);
    if (m_onStatus)
        m_onStatus(QStringLiteral("对方已加入，正在尝试直连…"));
    std::optional<QString> offer;
    // Failing to make an offer is not fatal: it goes out as null, the guest replies "skip", and
    // the relay is used.
    try {
        PeerBridge *bridge = co_await _start();
        offer = co_await bridge->offer(invitation.port());
    } catch (const Error &) {
    }
    if (!self || m_closed)
        throw kCancelled;
    ordered_json first;
    first["pin"] = invitation.fingerprint().toStdString();
    first["proof"] = m_invite.proof(invitation.fingerprint()).toStdString();
    first["offer"] = offer ? ordered_json(offer->toStdString()) : ordered_json(nullptr);
    send(QString::fromStdString(first.dump()));

    const QString a = co_await _read();
    bool up = false;
    std::optional<PeerRoute> route;
    // A guest that skipped sends no second word, so waiting for one would use up the negotiation
    // limit.
    if (a != QLatin1String("skip") && offer && m_bridge) {
        try {
            m_bridge->confirm(a);
            route = co_await core::withTimeout(m_bridge->ready(), m_timings.bridgeLimit, TimeoutError("P2P not ready"));
        } catch (const Error &) {
        }
        if (!self || m_closed)
            throw kCancelled;
        // Read even if this end's bridge failed: the guest sends the word after its answer in any
        // case, and left in the queue it would reach _download, which closes the session on text.
        const QString b = co_await _read();
        // Both ends must have a route; one that is up on this side alone still leads to "relay".
        up = route.has_value() && b == QLatin1String("ready");
    }
    send(up ? QStringLiteral("direct") : QStringLiteral("relay"));
    if (up)
        co_return route->relayed ? kRouteTurn : kRouteDirect;

    if (m_bridge)
        m_bridge->close();
    if (m_onStatus)
        m_onStatus(QStringLiteral("直连不可用，正在切换到加密中继…"));
    auto *socket = new QTcpSocket(this);
    // The host connects to its own server over loopback, and the guest's bytes are then copied
    // into that connection.
    socket->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(invitation.port()));
    core::Race connected;
    connected.on(socket, &QTcpSocket::connected, 0).on(socket, &QTcpSocket::errorOccurred, 1).within(m_timings.bridgeLimit);
    const int outcome = co_await connected;
    if (!self || m_closed) {
        // The socket is a child of the session, so if the session is gone the socket went with it.
        if (self)
            socket->deleteLater();
        throw kCancelled;
    }
    if (outcome != 0) {
        socket->deleteLater();
        throw SocketError("Host server unreachable for the relay");
    }
    // Binary messages that came in while the socket was connecting are waiting in the queue;
    // _attach delivers them.
    _attach(socket);
    co_return kRouteRelay;
}

QCoro::Task<PairSession::Joined> PairSession::_negotiateGuest()
{
    QPointer<PairSession> self(this);
    if (m_onStatus)
        m_onStatus(QStringLiteral("已找到机主，正在尝试直连…"));
    const QString first = co_await _read();
    ordered_json hello;
    try {
        hello = ordered_json::parse(first.toStdString());
    } catch (const ordered_json::exception &error) {
        throw FormatError(std::string("Invalid JSON: ") + error.what());
    }
    // Comes before the bridge is started or the pin used. The proof is recomputed from this end's
    // own code, so a pin sent by someone without the code does not match.
    if (!hello.is_object() || !hello.contains("pin") || !hello["pin"].is_string() || !hello.contains("proof")
        || !hello["proof"].is_string()
        || QString::fromStdString(hello["proof"].get<std::string>())
            != m_invite.proof(QString::fromStdString(hello["pin"].get<std::string>())))
        throw failure("邀请身份校验失败，请重新复制机主发来的邀请。");
    const QString pin = QString::fromStdString(hello["pin"].get<std::string>());

    std::optional<QString> answer;
    if (hello.contains("offer") && hello["offer"].is_string()) {
        try {
            PeerBridge *bridge = co_await _start();
            answer = co_await bridge->answer(QString::fromStdString(hello["offer"].get<std::string>()));
        } catch (const std::exception &) {
        }
        if (!self || m_closed)
            throw kCancelled;
    }
    // Covers both a missing offer and a failed answer. After "skip" no "ready" or "failed" may
    // follow, because the host does not read one.
    send(answer ? *answer : QStringLiteral("skip"));
    std::optional<PeerRoute> route;
    if (answer && m_bridge) {
        try {
            route = co_await core::withTimeout(m_bridge->ready(), m_timings.bridgeLimit, TimeoutError("P2P not ready"));
        } catch (const std::exception &) {
        }
        if (!self || m_closed)
            throw kCancelled;
        send(route ? QStringLiteral("ready") : QStringLiteral("failed"));
    }
    const QString final = co_await _read();
    // The caller gets a loopback invitation on either road, here with the bridge's port and below
    // with the listener's, so it connects the same way. "direct" without a route on this side
    // fails the next check.
    if (final == QLatin1String("direct") && route)
        co_return Joined{LanInvitation::loopback(route->port, pin, m_invite.token()), route->relayed ? kRouteTurn : kRouteDirect};
    if (final != QLatin1String("relay"))
        throw failure("连接路径协商失败，请重新连接。");

    if (m_bridge)
        m_bridge->close();
    if (m_onStatus)
        m_onStatus(QStringLiteral("正在通过加密中继连接机主…"));
    auto *server = new QTcpServer(this);
    // Port 0 lets the system choose a free port, which serverPort() reports once the server
    // listens.
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        delete server;
        throw SocketError("Cannot open the local relay listener");
    }
    if (m_closed) {
        delete server;
        throw kCancelled;
    }
    m_relayServer = server;
    const LanInvitation invitation = LanInvitation::loopback(server->serverPort(), pin, m_invite.token());
    // Not awaited: the caller learns the port only when this function returns, so waiting for its
    // connection here could not succeed.
    _acceptRelay(server);
    co_return Joined{invitation, kRouteRelay};
}

QCoro::Task<void> PairSession::_acceptRelay(QTcpServer *server)
{
    QPointer<PairSession> self(this);
    QPointer<QTcpServer> listener(server);
    core::Race race;
    race.on(server, &QTcpServer::newConnection, 0).on(server, &QTcpServer::acceptError, 1).within(m_timings.relayAcceptLimit);
    const int outcome = co_await race;
    if (!self || !listener || m_closed)
        co_return;
    // Takes one connection and then stops listening. On a time-out or an accept error there is no
    // socket and the whole session closes, since nothing would use the relay.
    QTcpSocket *socket = outcome == 0 ? server->nextPendingConnection() : nullptr;
    server->close();
    if (!socket) {
        close();
        co_return;
    }
    socket->setParent(this);
    _attach(socket);
}

void PairSession::_attach(QTcpSocket *socket)
{
    if (m_closed) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    m_relaySocket = socket;
    m_relaying = true;
    core::sendWithoutDelay(socket);
    socket->setParent(this);
    // Bounds what is read ahead from the local end. When _upload stops reading, this buffer fills
    // and TCP slows the sender down.
    socket->setReadBufferSize(kUploadBacklog);
    // Each direction has two triggers: new data at its source, and room at its destination.
    // Without the second, a copy that stopped at its backlog limit would not start again.
    connect(socket, &QTcpSocket::readyRead, this, &PairSession::_upload);
    connect(m_socket, &ServiceSocket::bytesWritten, this, &PairSession::_upload);
    connect(socket, &QTcpSocket::disconnected, this, &PairSession::_localEnded);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A normal end is handled when the socket disconnects, after what it sent has gone on.
        if (error != QAbstractSocket::RemoteHostClosedError)
            close();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, &PairSession::_download);
    connect(this, &PairSession::messagesChanged, this, &PairSession::_download);
    // Data may have arrived before the signals were connected and would not be announced again, so
    // both directions run once now.
    _upload();
    _download();
}

void PairSession::_upload()
{
    if (m_closed || !m_relaySocket || !m_socket)
        return;
    // The backlog is checked per chunk, not per piece: with 1,000,000 bytes queued, a chunk of
    // 200,000 still goes out whole as four pieces. The loop continues from bytesWritten once there
    // is room.
    while (m_relaySocket->bytesAvailable() > 0 && m_socket->bytesToWrite() < kUploadBacklog) {
        const QByteArray chunk = m_relaySocket->read(m_relaySocket->bytesAvailable());
        for (const QByteArray &piece : relayPieces(chunk))
            m_socket->sendBinaryMessage(piece);
    }
}

void PairSession::_download()
{
    if (m_closed || !m_relaySocket)
        return;
    while (!m_messages.empty() && m_relaySocket->bytesToWrite() < kDownloadBacklog) {
        Message message = _take();
        // The relay carries binary messages only; text at this stage means the two ends are out of
        // step.
        if (!message.binary) {
            close();
            return;
        }
        m_relaySocket->write(message.data);
    }
    // The end counts only once the queue is empty. If the loop stopped at the backlog limit,
    // bytesWritten calls this again.
    if (m_messages.empty() && m_messagesEnded)
        _finish();
}

void PairSession::_finish()
{
    // The service's end came after everything it relayed: hand the rest to the local end, then
    // end it, within a short limit.
    if (m_closed || m_finishing || !m_relaySocket)
        return close();
    m_finishing = true;
    QTimer::singleShot(m_timings.relayFlushLimit, this, &PairSession::close);
    m_relaySocket->disconnectFromHost();
}

void PairSession::_localEnded()
{
    // The local end left: what it wrote before leaving goes to the service first, then the
    // WebSocket's close frame behind it; the session ends when the service has it all.
    if (m_closed || !m_relaySocket || !m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return close();
    // The end was already under way from the service's side, and the local disconnection completes
    // it.
    if (m_finishing)
        return close();
    m_finishing = true;
    // Ignores the backlog limit, because the close() below ends sending and leaves no later chance
    // for these bytes.
    while (m_relaySocket->bytesAvailable() > 0) {
        for (const QByteArray &piece : relayPieces(m_relaySocket->read(m_relaySocket->bytesAvailable())))
            m_socket->sendBinaryMessage(piece);
    }
    // Ends the session even if the service does not complete the closing in time.
    QTimer::singleShot(m_timings.relayFlushLimit, this, &PairSession::close);
    connect(m_socket, &ServiceSocket::disconnected, this, &PairSession::close);
    m_socket->close();
}

QCoro::Task<void> PairSession::checkService(QUrl address, PairingTimings timings)
{
    auto session = std::make_unique<PairSession>(PairInvite::issue(address), nullptr, defaultBridgeStarter(), timings);
    std::exception_ptr error;
    try {
        // Joins as a guest with a freshly drawn code that no host has registered. "offline" is
        // therefore the healthy reply, and it shows that the address, the upgrade and the protocol
        // work.
        co_await session->_open(false, QStringLiteral("offline"));
    } catch (...) {
        // Kept and thrown again later, so that the session is closed on success and on failure
        // alike.
        error = std::current_exception();
    }
    session->close();
    if (error)
        std::rethrow_exception(error);
}

void PairSession::close()
{
    if (m_closed)
        return;
    // Set before anything else, so that calls coming back through signals below return at once.
    m_closed = true;
    // Ends the connection waits in _open, which also race on this signal.
    m_closing.complete();
    m_pingTimer.stop();
    if (m_bridge)
        m_bridge->close();
    if (m_relaySocket) {
        // Disconnected before abort(), otherwise the abort would run _localEnded or the error
        // handler in the middle of closing.
        m_relaySocket->disconnect(this);
        m_relaySocket->abort();
    }
    if (m_relayServer)
        m_relayServer->close();
    m_messages.clear();
    m_queuedBytes = 0;
    m_messagesEnded = true;
    if (m_socket) {
        m_socket->disconnect(this);
        if (m_socket->state() == QAbstractSocket::ConnectedState)
            m_socket->close();
        m_socket->abort();
    }
    // Wakes a _read that is still waiting; it finds m_closed set and throws kCancelled.
    emit messagesChanged();
}

} // namespace quelto
