#include "host/host.h"

#include "protocol/clipboard.h"
#include "protocol/files.h"

#include "session/agreement.h"
#include "session/frames.h"
#include "session/part_lines.h"

#include <QRegularExpression>
#include <QTimer>

#include <unistd.h>

namespace quelto {

LanHost::LanHost(LanInvitation invitation, DesktopSource *desktop, SessionTimings timings)
    : m_invitation(std::move(invitation)), m_desktop(desktop), m_timings(timings)
{
}

LanHost::~LanHost()
{
    shutDown();
    m_closed.complete();
}

namespace {

// Hands every TCP connection over the moment it is accepted, before any TLS byte: the host's
// limits then count from there, so connections that never finish a handshake cannot queue up
// in front of a genuine guest.
class TlsListener : public QTcpServer {
public:
    TlsListener(QSslConfiguration tls, std::function<void(QSslSocket *)> accepted)
        : m_tls(std::move(tls)), m_accepted(std::move(accepted)) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            // The descriptor is still ours: a socket that could not take it does not close it.
            delete socket;
            ::close(int(descriptor));
            return;
        }
        socket->setSslConfiguration(m_tls);
        m_accepted(socket);
    }

private:
    QSslConfiguration m_tls;
    std::function<void(QSslSocket *)> m_accepted;
};

} // namespace

std::unique_ptr<QTcpServer> LanHost::openServer(const LanIdentity &identity, const QHostAddress &address)
{
    auto server = std::make_unique<TlsListener>(identity.tlsContext(), [this](QSslSocket *socket) { _handshake(socket); });
    if (!server->listen(address, 0))
        throw SocketError(server->errorString());
    return server;
}

QCoro::Task<std::unique_ptr<LanHost>> LanHost::bind(LanIdentity identity, QHostAddress address, DesktopSource *desktop,
                                                    std::optional<QString> token, SessionTimings timings)
{
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6 || address == QHostAddress::Any)
        throw ArgumentError(QStringLiteral("address"), QStringLiteral("Choose a specific interface address for the invite"),
                            address.toString());
    static const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    if (token && (address != QHostAddress(QHostAddress::LocalHost) || !hex32.match(*token).hasMatch()))
        throw ArgumentError(QStringLiteral("token"),
                            QStringLiteral("Automatic pairing requires a local endpoint and session token"));
    std::unique_ptr<LanHost> host(new LanHost(LanInvitation::loopback(1, identity.fingerprint(), QString(32, u'0')),
                                              desktop, timings));
    auto server = host->openServer(identity, address);
    const int port = server->serverPort();
    host->m_invitation = token ? LanInvitation::loopback(port, identity.fingerprint(), *token)
                               : LanInvitation::issue(address, port, identity.fingerprint());
    host->m_servers.push_back(std::move(server));
    co_return host;
}

QCoro::Task<QList<LanInvitation>> LanHost::listenOn(LanIdentity identity, QList<QHostAddress> addresses)
{
    QList<LanInvitation> invitations;
    for (const auto &address : addresses) {
        if (m_isClosed)
            break;
        std::unique_ptr<QTcpServer> server;
        try {
            server = openServer(identity, address);
        } catch (const SocketError &) {
            continue;
        }
        const int port = server->serverPort();
        m_servers.push_back(std::move(server));
        invitations.append(m_invitation.at(address, port));
    }
    co_return invitations;
}

void LanHost::_handshake(QSslSocket *socket)
{
    const auto drop = [](QSslSocket *s) {
        s->abort();
        s->deleteLater();
    };
    if (m_isClosed || m_activeSocket) {
        drop(socket);
        return;
    }
    // The request limit counts from the TCP accept, handshake included.
    const QDeadlineTimer deadline(m_timings.requestLimit, Qt::PreciseTimer);
    while (!m_handshakes.empty() && !m_handshakes.front())
        m_handshakes.pop_front();
    if (int(m_handshakes.size()) >= kMaxHandshakes) {
        // Full of connections that have not finished TLS: the oldest has had the longest chance.
        QSslSocket *oldest = m_handshakes.front();
        m_handshakes.pop_front();
        drop(oldest);
    }
    m_handshakes.push_back(socket);
    auto *limit = new QTimer(socket);
    limit->setSingleShot(true);
    limit->setTimerType(Qt::PreciseTimer);
    QObject::connect(limit, &QTimer::timeout, socket, [socket, drop] { drop(socket); });
    limit->start(m_timings.requestLimit);
    QObject::connect(socket, &QSslSocket::encrypted, this, [this, socket, limit, deadline] {
        limit->stop();
        limit->deleteLater();
        socket->disconnect(this);
        std::erase(m_handshakes, QPointer<QSslSocket>(socket));
        _accept(socket, deadline);
    });
    const auto failed = [this, socket, drop] {
        socket->disconnect(this);
        std::erase(m_handshakes, QPointer<QSslSocket>(socket));
        drop(socket);
    };
    QObject::connect(socket, &QAbstractSocket::errorOccurred, this, failed);
    QObject::connect(socket, &QAbstractSocket::disconnected, this, failed);
    socket->startServerEncryption();
}

void LanHost::_accept(QSslSocket *socket, QDeadlineTimer deadline)
{
    if (m_isClosed || m_activeSocket || int(m_connections.size()) >= kMaxConnections) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    auto connection = std::make_shared<SocketStream>(socket);
    connection->setBudget(m_timings.sendBudget);
    m_connections.insert(connection);
    _serve(connection, deadline);
}

QCoro::Task<void> LanHost::_serve(std::shared_ptr<SocketStream> connection, QDeadlineTimer deadline)
{
    QPointer<LanHost> self(this);
    // Both timers belong to the connection: they die with it and only ever close it.
    auto *verifyTimer = new QTimer(connection.get());
    verifyTimer->setSingleShot(true);
    verifyTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(verifyTimer, &QTimer::timeout, connection.get(), &SocketStream::close);
    verifyTimer->start(std::max<qint64>(0, deadline.remainingTime()));
    auto *leaseTimer = new QTimer(connection.get());
    leaseTimer->setSingleShot(true);
    leaseTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(leaseTimer, &QTimer::timeout, connection.get(), &SocketStream::close);
    const auto renewLease = [leaseTimer, limit = m_timings.leaseLimit] { leaseTimer->start(limit); };

    const QString token = m_invitation.token();
    auto frames = std::make_shared<FrameRequests>();
    std::exception_ptr unexpected;
    try {
        FrameReader reader(*connection, kMaxGuestLineBytes);
        auto first = co_await reader.next();
        if (first && self && *first == token) {
            for (;;) {
                auto line = co_await reader.next();
                if (!line || !self)
                    break;
                if (connection != self->m_activeSocket) {
                    const SessionRequest request = SessionRequest::decode(*line);
                    if (self->m_isClosed || self->m_activeSocket)
                        break;
                    self->m_activeSocket = connection;
                    self->m_peerAddress = addressText(connection->peerAddress());
                    self->m_session = std::make_shared<HostSession>(request);
                    if (request.desktop() && self->m_desktop)
                        self->m_transfer = std::make_shared<DesktopTransfer>(*self->m_desktop, self->m_session, connection,
                                                                             self->m_timings);
                    verifyTimer->stop();
                    connection->writeln(QStringLiteral("pending"));
                    self->m_request.complete(request);
                    renewLease();
                    continue;
                }
                renewLease();
                if (*line == QLatin1String("ping")) {
                    // Nothing follows a failure line.
                    if (!self->m_transfer || !self->m_transfer->failed())
                        connection->writeln(QStringLiteral("pong"));
                    continue;
                }
                // A clipboard text or a file line, with the bytes that follow it; only for a part
                // this session agreed.
                const QByteArray bytes = line->toUtf8();
                if (const PartKind kind = partKind(bytes); kind != PartKind::none) {
                    if ((kind == PartKind::clip && !self->m_clipboardSync) || (kind == PartKind::file && !self->m_files))
                        break;
                    const PartLine part = co_await readPartLine(bytes, &reader);
                    if (!self || self->m_isClosed)
                        break;
                    renewLease();
                    if (part.clip && self->m_clipboardSync)
                        self->m_clipboardSync->received(*part.clip);
                    if (part.file && self->m_files)
                        self->m_files->received(*part.file, part.block);
                    continue;
                }
                auto transfer = self->m_transfer;
                if (!transfer)
                    break;
                // Frames are answered beside the reading, so an input never waits behind a
                // frame's pacing, capture and sending; requests are still answered one at a time
                // and in order.
                if (*line == QLatin1String("frame?") && self->m_session->isActive() && self->m_timings.framesBesideInput) {
                    if (frames->waiting >= kMaxWaitingFrames)
                        break;
                    if (++frames->waiting == 1)
                        core::spawn(_answerFrames(transfer, connection, frames));
                    continue;
                }
                if (!co_await transfer->handle(*line))
                    break;
            }
        }
    } catch (const FormatError &) {
    } catch (const TimeoutError &) {
    } catch (const SocketError &) {
    } catch (const HandshakeError &) {
    } catch (...) {
        unexpected = std::current_exception();
    }

    verifyTimer->stop();
    leaseTimer->stop();
    connection->close();
    if (self) {
        self->m_connections.erase(connection);
        if (connection == self->m_activeSocket) {
            self->m_connectionEnded = true;
            co_await self->close();
        }
    }
    if (unexpected)
        std::rethrow_exception(unexpected);
}

QCoro::Task<void> LanHost::_answerFrames(std::shared_ptr<DesktopTransfer> transfer, std::shared_ptr<SocketStream> connection,
                                         std::shared_ptr<FrameRequests> frames)
{
    bool goOn = true;
    while (goOn && frames->waiting > 0 && !connection->isClosed()) {
        try {
            goOn = co_await transfer->handle(QStringLiteral("frame?"));
        } catch (const std::exception &) {
            goOn = false;  // an image not flushed in time
        }
        --frames->waiting;
    }
    // A frame that ends the session ends the connection; its reader then finishes the host.
    if (!goOn)
        connection->close();
}

void LanHost::approve(AccessMode access)
{
    if (m_isClosed || !m_session)
        throw StateError("No active request");
    m_session->approve(access);
    m_activeSocket->writeln(stateName(m_session->state()));
    if (!m_transfer)
        return;
    m_activeSocket->writeln(QStringLiteral("desktop/1"));
    // The confirmations in the agreement's order: each to its offer, with control where it
    // needs it, and where this host and its desktop can keep it.
    const SessionRequest &request = m_session->request();
    const bool control = m_session->state() == SessionState::controlling;
    std::set<Extension> confirmed;
    for (const AgreementEntry &entry : agreementTable()) {
        if (!offers(request, entry.extension) || (entry.controlOnly && !control))
            continue;
        const bool can = entry.extension == Extension::taps ? confirmed.count(Extension::input) > 0
            : entry.extension == Extension::stream          ? m_transfer->streaming()
            : entry.extension == Extension::clipboard       ? m_clipboard != nullptr
            : entry.extension == Extension::files           ? !m_fileFolder.isEmpty()
                                                            : true;
        if (!can)
            continue;
        confirmed.insert(entry.extension);
        m_activeSocket->writeln(entry.confirmation);
    }
    std::weak_ptr<SocketStream> socket = m_activeSocket;
    const auto room = [socket] {
        const auto connection = socket.lock();
        return connection && connection->hasRoom();
    };
    const auto send = [socket](const QByteArray &bytes) {
        if (const auto connection = socket.lock(); connection && !connection->isClosed())
            connection->write(bytes);
    };
    if (confirmed.count(Extension::clipboard)) {
        m_clipboardSync = std::make_unique<ClipboardSync>(
            m_clipboard, [send](const QString &text) { send(clipMessage(text)); }, room);
        QObject::connect(m_activeSocket.get(), &SocketStream::roomAvailable, m_clipboardSync.get(), &ClipboardSync::resume);
        emit clipboardChanged();
    }
    if (confirmed.count(Extension::files)) {
        m_files = std::make_unique<FileTransfers>(m_fileFolder, send, room);
        QObject::connect(m_activeSocket.get(), &SocketStream::roomAvailable, m_files.get(), &FileTransfers::resume);
        emit filesAgreed();
    }
    if (confirmed.count(Extension::stream))
        core::spawn(_push(m_transfer, m_activeSocket));
}

void LanHost::setClipboardShared(bool shared)
{
    if (m_isClosed || !m_clipboardSync || shared == m_clipboardSync->enabled())
        return;
    m_clipboardSync->setEnabled(shared);
    m_activeSocket->writeln(shared ? kClipboardOnLine : kClipboardOffLine);
    emit clipboardChanged();
}

QCoro::Task<void> LanHost::_push(std::shared_ptr<DesktopTransfer> transfer, std::shared_ptr<SocketStream> connection)
{
    bool goOn = false;
    try {
        goOn = co_await DesktopTransfer::push(transfer);
    } catch (const std::exception &) {
    }
    // A push that ends the session ends the connection; its reader then finishes the host.
    if (!goOn)
        connection->close();
}

std::optional<SessionState> LanHost::state() const
{
    if (!m_session)
        return std::nullopt;
    return m_session->state();
}

void LanHost::shutDown()
{
    const bool first = !m_isClosed;
    m_isClosed = true;
    if (m_session)
        m_session->end();
    // A guest that leaves mid-drag, a host that ends the sharing, a failure: nothing stays
    // pressed on this desktop, and it is given back before anything here is torn down.
    if (first && m_transfer && m_desktop)
        m_desktop->endSharing();
    if (m_transfer)
        m_transfer->stop();
    // Nothing copied here goes anywhere once the session is over.
    if (m_clipboardSync)
        m_clipboardSync->setEnabled(false);
    // A file half received is removed; nothing more goes either way.
    if (m_files)
        m_files->end(!m_connectionEnded);
    m_request.complete(std::nullopt);
    // Closing a connection wakes its _serve, which then removes it from the set.
    const auto connections = m_connections;
    for (const auto &connection : connections)
        connection->close();
    for (auto &server : m_servers)
        server->close();
    // Aborting a socket reports its end at once, and that report removes it from the list: take
    // the list out and stop the reports first.
    const auto handshakes = std::exchange(m_handshakes, {});
    for (const auto &socket : handshakes) {
        if (socket) {
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
        }
    }
}

QCoro::Task<void> LanHost::close()
{
    if (m_isClosed) {
        co_await m_closed;
        co_return;
    }
    shutDown();
    m_closed.complete();
}

} // namespace quelto
