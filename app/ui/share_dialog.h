#pragma once

#include "host/host.h"
#include "p2p/direct_invite.h"
#include "p2p/peer_bridge.h"
#include "pairing/pair_invite.h"
#include "pairing/pair_session.h"
#include "ui/clipboard.h"
#include "ui/dialog_model.h"
#include "ui/file_list.h"
#include "ui/services.h"

#include <QPointer>
#include <optional>

namespace quelto::ui {

// The host's whole side of one sharing: prepares an invitation (connection code, or direct
// paths with a peer-to-peer offer), shows the guest's request, grants it and runs the sharing
// until either side ends it.
class ShareDialog : public DialogModel {
    Q_OBJECT
    // Which block the screen shows: "ended", "preparing", "retry", "pairingStatus", "code",
    // "receiptRoute", "direct", "sharing" or "request".
    Q_PROPERTY(QString screen READ screen NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)
    Q_PROPERTY(QString displayCode READ displayCode NOTIFY changed)
    Q_PROPERTY(QString link READ link NOTIFY changed)
    Q_PROPERTY(QString invitationText READ invitationText NOTIFY changed)
    Q_PROPERTY(bool hasOffer READ hasOffer NOTIFY changed)
    Q_PROPERTY(bool pasting READ pasting NOTIFY changed)
    Q_PROPERTY(bool receiptFieldShown READ receiptFieldShown NOTIFY changed)
    Q_PROPERTY(QString receiptText READ receiptText WRITE setReceiptText NOTIFY changed)
    Q_PROPERTY(QString requestLine READ requestLine NOTIFY changed)
    Q_PROPERTY(bool desktopRequested READ desktopRequested NOTIFY changed)
    Q_PROPERTY(bool controlRequested READ controlRequested NOTIFY changed)
    // What allowing control also shares, said before the host decides.
    Q_PROPERTY(QString approvalClipboardLine READ approvalClipboardLine NOTIFY changed)
    Q_PROPERTY(bool approving READ approving NOTIFY changed)
    Q_PROPERTY(QString routeLine READ routeLine NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString remoteName READ remoteName NOTIFY changed)
    // What the host's indicator says while a session is approved; empty otherwise.
    Q_PROPERTY(QString indicator READ indicator NOTIFY changed)
    // The guest and this host share the clipboard (a session with control and both able to);
    // the host's switch; what the indicator adds while it is on.
    Q_PROPERTY(bool clipboardAgreed READ clipboardAgreed NOTIFY changed)
    Q_PROPERTY(bool clipboardShared READ clipboardShared NOTIFY changed)
    Q_PROPERTY(QString clipboardLine READ clipboardLine NOTIFY changed)
    // Why a guest that offered to share the clipboard shares none with this desktop.
    Q_PROPERTY(QString clipboardNote READ clipboardNote NOTIFY changed)
    // The session's files either way (a FileTransferList).
    Q_PROPERTY(QObject *files READ files CONSTANT)

public:
    ShareDialog(Services services, RecordCallback onRecord, QObject *parent = nullptr);
    ~ShareDialog() override;

    QCoro::Task<void> issue();
    QCoro::Task<QList<LanInvitation>> directPaths(LanIdentity identity);
    QCoro::Task<std::optional<PeerOffer>> peerOffer();
    // The mode is the host user's choice and is not compared here with the access that was
    // requested.
    QCoro::Task<void> approve(AccessMode mode);
    // Takes the text by value: a coroutine keeps its own copy, while a reference could dangle
    // after a suspension.
    QCoro::Task<void> confirm(QString text);
    QCoro::Task<void> pasteReceipt();
    void close() override;

    QString screen() const;
    QString status() const;
    QString actionLabel() const;
    QString displayCode() const { return m_pairInvite ? m_pairInvite->displayCode() : QString(); }
    QString link() const { return m_pairInvite ? m_pairInvite->link() : QString(); }
    QString invitationText() const { return m_direct ? m_direct->encode() : QString(); }
    bool hasOffer() const { return m_direct && m_direct->offer().has_value(); }
    bool pasting() const { return m_pasting; }
    bool receiptFieldShown() const { return m_receiptFieldShown; }
    QString receiptText() const { return m_receiptText; }
    void setReceiptText(const QString &text);
    QString requestLine() const;
    bool desktopRequested() const { return m_host && m_host->transfer() != nullptr; }
    bool controlRequested() const { return m_request && m_request->access() == AccessMode::control; }
    bool approving() const { return m_approving; }
    QString approvalClipboardLine() const;
    QString routeLine() const;
    QString error() const { return m_error.value_or(QString()); }
    QString remoteName() const;

    bool isClosed() const { return m_closed; }
    // May be null, before the host is bound and after a failed preparation; the dialog keeps
    // ownership.
    LanHost *host() const { return m_host.get(); }
    const std::optional<DirectInvite> &directInvite() const { return m_direct; }
    const std::optional<PairInvite> &pairInvite() const { return m_pairInvite; }

    FileTransferList *files() const { return m_files; }

    // The screen's buttons.
    QString indicator() const;
    bool clipboardAgreed() const { return m_host && m_host->clipboardAgreed() && screen() == QLatin1String("sharing"); }
    bool clipboardShared() const { return clipboardAgreed() && m_host->clipboardShared(); }
    QString clipboardLine() const;
    QString clipboardNote() const;
    Q_INVOKABLE void setClipboardShared(bool shared);
    Q_INVOKABLE void retry();
    Q_INVOKABLE void allow(bool control);
    Q_INVOKABLE void refuse();
    Q_INVOKABLE void useReceipt();
    Q_INVOKABLE void pasteReceiptLater();

private:
    QCoro::Task<void> _prepare(QPointer<ShareDialog> self);
    QCoro::Task<void> _openRoute(QString answer);
    void fail(std::exception_ptr failure);
    void closePairing();
    void closeBridge();
    void rebuild() { emit changed(); }

    Services m_services;
    RecordCallback m_onRecord;
    std::shared_ptr<DesktopSource> m_desktop;
    Owned<LanHost> m_host;
    SessionClipboard m_clipboard;
    FileTransferList *m_files;
    // Stays set after the sharing has ended, so it does not by itself mean that a guest is
    // connected.
    std::optional<SessionRequest> m_request;
    std::optional<QString> m_error;
    // True from the start of issue() until an invitation can be shown or preparation fails, not
    // until issue() returns.
    bool m_preparing = false;
    // Final for this dialog: it is set when the host closes or the route fails, and is not cleared
    // again.
    bool m_ended = false;
    // Also selects the way: while set, the guest comes by connection code; otherwise by direct
    // path or receipt.
    Owned<PairSession> m_pairing;
    std::optional<PairInvite> m_pairInvite;
    std::optional<DirectInvite> m_direct;
    std::optional<QString> m_pairingStatus;
    // Known once serve() returns; from then on it is the preferred name for the guest.
    std::optional<QString> m_pairingRoute;
    // While true, the bridge is kept open when the request arrives, as the guest may be using it.
    bool m_receiptAccepted = false;
    bool m_pasting = false;
    bool m_receiptFieldShown = false;
    // Set first in close(); resumed flows read it to stop without changing the screen.
    bool m_closed = false;
    Owned<PeerBridge> m_bridge;
    // Set when the bridge is ready; its relayed flag decides between the relay and the direct
    // wording.
    std::optional<PeerRoute> m_route;
    QString m_receiptText;
    bool m_approving = false;
};

} // namespace quelto::ui
