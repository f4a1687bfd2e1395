#pragma once

#include "core/async.h"
#include "parts/clipboard/clipboard_sync.h"
#include "parts/desktop/desktop_source.h"
#include "parts/desktop/desktop_transfer.h"
#include "parts/files/file_transfers.h"
#include "session/host_session.h"
#include "lan/identity.h"
#include "lan/invitation.h"
#include "session/socket_stream.h"
#include "session/timings.h"

#include <QList>
#include <QObject>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <deque>
#include <memory>
#include <optional>
#include <set>

namespace quelto {

// The host's side of one sharing: TLS servers that share one identity and token, exactly one
// accepted session in its life, and the end of everything when that session's connection ends.
class LanHost : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 8;
    // TLS handshakes in progress at once; a newcomer over the limit pushes out the oldest.
    static constexpr int kMaxHandshakes = 8;
    // Frame requests not yet answered. A guest asks for the next frame once it has the last;
    // one that keeps asking without reading is ended rather than queued without bound.
    static constexpr int kMaxWaitingFrames = 4;

    // `desktop` must outlive the host.
    static QCoro::Task<std::unique_ptr<LanHost>> bind(LanIdentity identity, QHostAddress address, DesktopSource *desktop,
                                                      std::optional<QString> token = std::nullopt,
                                                      SessionTimings timings = {});
    ~LanHost() override;

    // One invitation per address whose server could be opened, in the order of the addresses.
    QCoro::Task<QList<LanInvitation>> listenOn(LanIdentity identity, QList<QHostAddress> addresses);

    // This machine's clipboard, to share with a guest that offers it (not owned). Without one the
    // host never confirms the shared clipboard.
    void setClipboard(SharedClipboard *clipboard) { m_clipboard = clipboard; }
    // Where files from a guest that offers to transfer them are saved. Without one the host never
    // confirms file transfers.
    void setFileFolder(const QString &folder) { m_fileFolder = folder; }
    void approve(AccessMode access);
    // The files of this session, once the guest and the host agreed to transfer them.
    FileTransfers *files() const { return m_files.get(); }
    // The guest and the host agreed to share the clipboard (known once control is granted).
    bool clipboardAgreed() const { return m_clipboardSync != nullptr; }
    // The host's switch: whether copied text goes both ways now. The guest is told.
    bool clipboardShared() const { return m_clipboardSync && m_clipboardSync->enabled(); }
    void setClipboardShared(bool shared);
    QCoro::Task<void> close();

    std::optional<SessionState> state() const;
    const LanInvitation &invitation() const { return m_invitation; }
    // Completed with the accepted request, or with none when the host closes before any.
    const core::Completion<std::optional<SessionRequest>> &request() const { return m_request; }
    const core::CancelSignal &closed() const { return m_closed; }
    const std::optional<QString> &peerAddress() const { return m_peerAddress; }
    std::shared_ptr<DesktopTransfer> transfer() const { return m_transfer; }
    bool isClosed() const { return m_isClosed; }
    int connectionCount() const { return int(m_connections.size()); }

signals:
    void clipboardChanged();
    // The guest and the host agreed to transfer files.
    void filesAgreed();

private:
    LanHost(LanInvitation invitation, DesktopSource *desktop, SessionTimings timings);

    std::unique_ptr<QTcpServer> openServer(const LanIdentity &identity, const QHostAddress &address);
    void _handshake(QSslSocket *socket);
    void _accept(QSslSocket *socket, QDeadlineTimer deadline);
    QCoro::Task<void> _serve(std::shared_ptr<SocketStream> connection, QDeadlineTimer deadline);
    // The guest's frame requests not yet answered.
    struct FrameRequests {
        int waiting = 0;
    };
    static QCoro::Task<void> _answerFrames(std::shared_ptr<DesktopTransfer> transfer,
                                           std::shared_ptr<SocketStream> connection,
                                           std::shared_ptr<FrameRequests> frames);
    static QCoro::Task<void> _push(std::shared_ptr<DesktopTransfer> transfer, std::shared_ptr<SocketStream> connection);
    void shutDown();

    std::vector<std::unique_ptr<QTcpServer>> m_servers;
    std::deque<QPointer<QSslSocket>> m_handshakes;
    LanInvitation m_invitation;
    DesktopSource *m_desktop;
    SessionTimings m_timings;
    std::shared_ptr<DesktopTransfer> m_transfer;
    std::set<std::shared_ptr<SocketStream>> m_connections;
    core::Completion<std::optional<SessionRequest>> m_request;
    core::CancelSignal m_closed;
    bool m_isClosed = false;
    // The session's connection ended before the host closed (the guest left, or it broke).
    bool m_connectionEnded = false;
    std::shared_ptr<SocketStream> m_activeSocket;
    std::shared_ptr<HostSession> m_session;
    std::optional<QString> m_peerAddress;
    QPointer<SharedClipboard> m_clipboard;
    std::unique_ptr<ClipboardSync> m_clipboardSync;
    QString m_fileFolder;
    std::unique_ptr<FileTransfers> m_files;
};

} // namespace quelto
