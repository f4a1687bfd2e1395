/*
 * Runs the host's side of one sharing session. issue() drives the flow through _prepare(): it
 * binds a host, registers with the pairing service or else builds a direct invitation, waits for
 * the guest's request and then for the host to close. The user's actions (approving, confirming a
 * receipt, closing) run as separate coroutines that share the same members, so they test a
 * QPointer and m_closed after a suspension before touching the dialog again. screen() derives the
 * current view from those members, and the text getters mostly follow it, so changed state needs a
 * rebuild().
 */
#include "ui/share_dialog.h"

#include "desktop/native_desktop.h"
#include "ui/clipboard.h"

namespace quelto::ui {

namespace {

const QString kPreparingText = QStringLiteral("正在准备邀请…");
const QString kEndedText = QStringLiteral("邀请或会话已结束");
const QString kWaitingText = QStringLiteral("等待对方连接");
const QString kPairedText = QStringLiteral("已连到对方，等待申请…");
const QString kNoInvitationText = QStringLiteral("暂时无法创建邀请，请确认电脑已联网后重试。");
const QString kTimeoutText = QStringLiteral("设备连接超时，请确认对方在线后重新创建邀请。");
const QString kHelperText = QStringLiteral("无法启动跨网组件，请重新完整解压并打开桌面测试包。");
const QString kGenericText = QStringLiteral("无法生成邀请，请检查网络后重试。");
const QString kPermissionText = QStringLiteral("请检查共享端的系统权限。");
const QString kMissingChannelText = QStringLiteral("此安装包缺少桌面组件，请更新后再试。");
const QString kReceiptErrorText = QStringLiteral("请把对方为这次连接发来的回执粘贴到输入框。");
const QString kRouteFailedText = QStringLiteral("未能连到对方。当前没有可用的中继服务，无法替这次连接转发。");

// Rethrows the stored exception to sort it by type; a PairingFailure brings its own text, the
// others get a fixed one. `failure` must not be null, which issue() checks first.
QString failureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const PairingFailure &error) {
        return error.message();
    } catch (const TimeoutError &) {
        return kTimeoutText;
    } catch (const ProcessStartError &) {
        return kHelperText;
    } catch (...) {
        return kGenericText;
    }
}

// Waits for `completion` at most `limit`; a timeout error when it does not come.
template<typename T>
QCoro::Task<T> within(core::Completion<T> completion, core::Millis limit, const char *what)
{
    // Losing the race only ends this wait: the completion is not cancelled here and may still
    // finish later.
    core::Race race;
    race.on(completion, 0).within(limit);
    if (co_await race == core::Race::TimedOut)
        throw TimeoutError(what);
    co_return completion.result();
}

} // namespace

ShareDialog::ShareDialog(Services services, RecordCallback onRecord, QObject *parent)
    : DialogModel(parent), m_services(std::move(services)), m_onRecord(std::move(onRecord)),
      m_desktop(m_services.desktop()), m_files(new FileTransferList(QStringLiteral("对方"), this))
{
    // The first invitation is started right away; retry() runs the same coroutine again with the
    // same m_desktop.
    core::spawn(issue());
}

ShareDialog::~ShareDialog()
{
    // close() does nothing the second time, so a dialog that was already closed can be destroyed
    // without closing its parts twice.
    close();
}

void ShareDialog::setReceiptText(const QString &text)
{
    // Setting the same text again stops here, so a field that echoes its value back causes no
    // further rebuild.
    if (text == m_receiptText)
        return;
    m_receiptText = text;
    rebuild();
}

void ShareDialog::closePairing()
{
    if (m_pairing)
        m_pairing->close();
    m_pairing.reset();
}

void ShareDialog::closeBridge()
{
    if (m_bridge)
        m_bridge->close();
    m_bridge.reset();
}

void ShareDialog::close()
{
    if (m_closed)
        return;
    // Set before anything is closed: coroutines resumed by the closing find the flag and stop
    // instead of changing state.
    m_closed = true;
    closePairing();
    closeBridge();
    // The host's closing is not awaited, and m_host stays set; waiting flows see m_closed when
    // they resume.
    if (m_host)
        core::spawn(m_host->close());
}

QCoro::Task<void> ShareDialog::issue()
{
    // One preparation at a time: a second call would replace the host and pairing the first one is
    // still filling in.
    if (m_preparing)
        co_return;
    m_preparing = true;
    m_error.reset();
    rebuild();
    QPointer<ShareDialog> self(this);
    std::exception_ptr failure;
    try {
        co_await _prepare(self);
    } catch (...) {
        // A catch handler cannot contain co_await, so the exception is kept and the cleanup, which
        // has to await the host, runs after the block.
        failure = std::current_exception();
    }
    if (!failure || !self)
        co_return;
    closePairing();
    closeBridge();
    if (m_host) {
        LanHost *host = m_host.get();
        co_await host->close();
    }
    // The dialog may have gone or been closed while the host was shutting down, so both are tested
    // again before members are reset.
    if (!self || m_closed)
        co_return;
    m_host.reset();
    m_direct.reset();
    m_pairInvite.reset();
    m_pairingStatus.reset();
    m_pairingRoute.reset();
    // A new invitation starts without anything of the old one's receipt.
    m_request.reset();
    m_route.reset();
    m_receiptAccepted = false;
    m_receiptFieldShown = false;
    m_receiptText.clear();
    // With m_host empty and this flag down, screen() yields "retry" unless the session has ended,
    // and the error set next is shown with it.
    m_preparing = false;
    m_error = failureText(failure);
    rebuild();
}

// `self` is a copy in the coroutine's frame and outlives the dialog. It has to be tested before
// m_closed, since reading a member of a deleted dialog is undefined.
QCoro::Task<void> ShareDialog::_prepare(QPointer<ShareDialog> self)
{
    const LanIdentity identity = co_await LanIdentity::create();
    if (!self || m_closed)
        co_return;
    const std::optional<QUrl> address = co_await m_services.loadSettings();
    if (!self || m_closed)
        co_return;
    std::optional<PairInvite> invite;
    // Without a stored address there is no invite: the host gets no token, and the flow falls
    // through to the direct paths below.
    if (address)
        invite = PairInvite::issue(*address);

    // Listens on loopback only at first. Other addresses are added by directPaths(), which runs
    // only when no pairing is in use.
    std::unique_ptr<LanHost> bound =
        co_await LanHost::bind(identity, QHostAddress(QHostAddress::LocalHost), m_desktop.get(),
                               invite ? std::optional<QString>(invite->token()) : std::nullopt, m_services.timings.session);
    if (!self || m_closed) {
        // The host is not in m_host yet, so close() could not have reached it; it has to be closed
        // here.
        co_await bound->close();
        co_return;
    }
    // The host uses the desktop until it is deleted, which may be after this dialog.
    connect(bound.get(), &QObject::destroyed, [desktop = m_desktop] {});
    // Ownership moves to the member: from here on close() and the cleanup in issue() take care of
    // the host.
    m_host.reset(bound.release());
    // Only where the desktop lets the clipboard be followed while the guest works in other
    // windows here; a guest is offered nothing it would miss half the time.
    if (SessionClipboard::sharedInBackground())
        m_host->setClipboard(&m_clipboard);
    connect(m_host.get(), &LanHost::clipboardChanged, this, &ShareDialog::rebuild);
    m_host->setFileFolder(m_services.receiveFolder.isEmpty() ? defaultReceiveFolder() : m_services.receiveFolder);
    connect(m_host.get(), &LanHost::filesAgreed, this, [this] { m_files->attach(m_host->files()); });

    if (invite) {
        m_pairing.reset(new PairSession(
            *invite,
            [self](const QString &text) {
                // The session may report while the dialog is going away, so the callback holds the
                // QPointer rather than relying on `this`.
                if (self && !self->m_closed) {
                    self->m_pairingStatus = text;
                    self->rebuild();
                }
            },
            m_services.startBridge, m_services.timings.pairing));
        PairSession *pairing = m_pairing.get();
        try {
            co_await pairing->register_();
        } catch (const PairingFailure &failure) {
            // Other pairing failures go on to issue(), which shows their message. Dropping
            // m_pairing below is what selects the direct branch further down.
            if (!failure.serviceUnreachable())
                throw;
            // An unreachable service is no reason to bother the user: direct paths follow.
            if (!self)
                co_return;
            closePairing();
        }
        if (!self || m_closed)
            co_return;
        if (m_pairing) {
            // Cleared before serve() so that the code is on screen while the guest is awaited:
            // "code" first, "pairingStatus" once a status text has come.
            m_preparing = false;
            m_pairInvite = invite;
            rebuild();
            pairing = m_pairing.get();
            const QString route = co_await pairing->serve(m_host->invitation());
            if (!self || m_closed)
                co_return;
            m_pairingRoute = route;
            m_pairingStatus = kPairedText;
            rebuild();
        }
    }

    if (!m_pairing) {
        // Both searches are spawned before either is awaited, so a slow helper does not hold up
        // the listening on local addresses.
        auto paths = core::spawn(directPaths(identity));
        auto offer = core::spawn(peerOffer());
        std::exception_ptr pathFailure;
        QList<LanInvitation> pathList;
        try {
            pathList = co_await paths;
        } catch (...) {
            // Kept until the offer has been awaited too: peerOffer() has then finished with
            // m_bridge before issue() closes it.
            pathFailure = std::current_exception();
        }
        const std::optional<PeerOffer> peer = co_await offer;
        if (!self || m_closed)
            co_return;
        if (pathFailure)
            std::rethrow_exception(pathFailure);
        // One way in is enough: an empty path list with a peer offer still makes an invitation,
        // and so do paths without an offer.
        if (pathList.isEmpty() && !peer)
            throw PairingFailure(kNoInvitationText);
        m_direct.emplace(m_host->invitation(), pathList, peer);
        m_preparing = false;
        rebuild();
    }

    const auto requestDone = m_host->request();
    std::optional<SessionRequest> request;
    // After pairing the guest is already connected, so its request must come within the limit, 15
    // seconds by default. A direct invitation waits without one; _openRoute() sets its own limits
    // once a receipt is accepted.
    if (m_pairing)
        request = co_await within(requestDone, m_services.timings.requestAfterPairing, "No request after pairing");
    else
        request = co_await requestDone;
    if (!self || m_closed)
        co_return;
    if (!m_pairing && !m_receiptAccepted)
        closeBridge();  // the guest came by a direct path
    m_request = request;
    rebuild();

    const auto hostClosed = m_host->closed();
    co_await hostClosed;
    if (!self || m_closed)
        co_return;
    m_ended = true;
    // An error already set, such as the failed route from _openRoute(), is kept; the transfer's
    // failure only fills an empty one.
    if (!m_error) {
        if (const auto transfer = m_host->transfer(); transfer && transfer->failure())
            m_error = *transfer->failure();
    }
    rebuild();
    closePairing();
    closeBridge();
}

// Socket and file system errors give an empty list, so a peer offer alone can still carry the
// invitation. Other exceptions reach _prepare().
QCoro::Task<QList<LanInvitation>> ShareDialog::directPaths(LanIdentity identity)
{
    QPointer<ShareDialog> self(this);
    try {
        const QList<QHostAddress> addresses = co_await m_services.listAddresses();
        if (!self || m_closed || !m_host)
            co_return QList<LanInvitation>();
        QList<QHostAddress> usable;
        for (const auto &address : addresses) {
            // Addresses that cannot be advertised are skipped without counting towards the
            // maximum.
            if (usable.size() < kMaxDirectPaths && DirectInvite::canAdvertise(address))
                usable.append(address);
        }
        LanHost *host = m_host.get();
        co_return co_await host->listenOn(identity, usable);
    } catch (const SocketError &) {
    } catch (const FileSystemError &) {
    }
    co_return QList<LanInvitation>();
}

// Any failure ends as "no offer" and closes the bridge, so _prepare() can await this without a try
// block.
QCoro::Task<std::optional<PeerOffer>> ShareDialog::peerOffer()
{
    QPointer<ShareDialog> self(this);
    try {
        std::unique_ptr<PeerBridge> started = co_await m_services.startBridge();
        // A bridge that arrives after closing was never stored in m_bridge, so it is closed here
        // by hand.
        if (!self || m_closed) {
            started->close();
            co_return std::nullopt;
        }
        m_bridge.reset(started.release());
        PeerBridge *bridge = m_bridge.get();
        const LanInvitation invitation = m_host->invitation();
        const QString sdp = co_await bridge->offer(invitation.port());
        if (!self || m_closed)
            co_return std::nullopt;
        co_return PeerOffer(invitation, sdp);
    } catch (...) {
        // Without the helper the invitation simply carries no offer.
    }
    if (self)
        closeBridge();
    co_return std::nullopt;
}

QCoro::Task<void> ShareDialog::approve(AccessMode mode)
{
    // Only a pending request can be approved, and m_approving stops a second click while the
    // desktop is being prepared.
    if (m_approving || !m_host || m_host->state() != SessionState::pending)
        co_return;
    m_approving = true;
    m_error.reset();
    rebuild();
    QPointer<ShareDialog> self(this);
    if (m_host->transfer()) {
        // The local copy of the shared pointer keeps the desktop alive during prepare(), even if
        // the dialog is deleted meanwhile.
        const auto desktop = m_desktop;
        std::optional<QString> problem;
        try {
            co_await desktop->prepare(mode);
        } catch (const DesktopChannelError &error) {
            problem = error.message().isEmpty() ? kPermissionText : error.message();
        } catch (const MissingChannelError &) {
            problem = kMissingChannelText;
        } catch (...) {
            // The flag is lowered before the rethrow; left up, it would block every later
            // approval.
            if (self) {
                m_approving = false;
                rebuild();
            }
            throw;
        }
        if (!self)
            co_return;
        // Nothing has been approved yet, so the user can fix the problem and try again while the
        // request is pending.
        if (problem) {
            m_error = problem;
            m_approving = false;
            rebuild();
            co_return;
        }
    }
    if (!self)
        co_return;
    m_approving = false;
    rebuild();
    // The guest may have left or the dialog closed during prepare(), so the conditions from the
    // start are checked again.
    if (m_closed || !m_host || m_host->state() != SessionState::pending)
        co_return;
    m_host->approve(mode);
    if (m_onRecord)
        m_onRecord(remoteName(), mode);
    rebuild();
}

QCoro::Task<void> ShareDialog::confirm(QString text)
{
    // The host's completion can be done before _prepare() has resumed and filled m_request, so
    // both are looked at.
    const bool requested = m_request || (m_host && m_host->request().isCompleted());
    if (m_receiptAccepted || requested || m_ended || !m_direct || !m_direct->offer())
        co_return;
    QString answer;
    try {
        answer = m_direct->offer()->readReceipt(text.trimmed());
    } catch (const FormatError &) {
        // m_receiptAccepted stays false, so another receipt can be tried in the field that now
        // opens.
        m_receiptFieldShown = true;
        m_error = kReceiptErrorText;
        rebuild();
        co_return;
    }
    // Set before the first suspension: it refuses a second receipt and makes _prepare() keep the
    // bridge when the request arrives.
    m_receiptAccepted = true;
    m_error.reset();
    rebuild();
    co_await _openRoute(answer);
}

QCoro::Task<void> ShareDialog::_openRoute(QString answer)
{
    QPointer<ShareDialog> self(this);
    bool failed = false;
    try {
        PeerBridge *bridge = m_bridge.get();
        if (!bridge)
            throw StateError("No helper for the receipt");
        bridge->confirm(answer);
        // Two limits follow each other: by default 45 seconds for the route, then a fresh 15
        // seconds for the request over it.
        m_route = co_await within(core::spawn(bridge->ready()), m_services.timings.routeLimit, "Route not ready");
        if (!self || m_closed)
            co_return;
        rebuild();
        co_await within(m_host->request(), m_services.timings.requestAfterRoute, "No request after route");
    } catch (...) {
        failed = true;
    }
    if (!failed || !self || m_closed)
        co_return;
    // A guest who got through anyway, for instance by a direct path, makes the failed route
    // irrelevant. A completion holding an empty request does not count.
    if (m_request || (m_host && m_host->request().isCompleted() && m_host->request().result()))
        co_return;
    m_ended = true;
    // The text is set before the host is closed, so _prepare() finds it when closing wakes it and
    // does not replace it.
    m_error = kRouteFailedText;
    rebuild();
    closeBridge();
    if (m_host) {
        LanHost *host = m_host.get();
        co_await host->close();
    }
}

QCoro::Task<void> ShareDialog::pasteReceipt()
{
    if (m_pasting || m_receiptAccepted)
        co_return;
    m_pasting = true;
    rebuild();
    QPointer<ShareDialog> self(this);
    const auto text = co_await readClipboardText();
    if (!self)
        co_return;
    m_pasting = false;
    // A clipboard read that finishes after the dialog was closed or hidden is dropped.
    if (m_closed || !shown())
        co_return;
    rebuild();
    if (!m_ended && !m_request)
        co_await confirm(text.value_or(QString()));
}

QString ShareDialog::remoteName() const
{
    // The order goes from the pairing's route to the peer route, the guest's address and a general
    // name. The result may thus be a kind of connection, and it is also what approve() records.
    if (m_pairingRoute)
        return *m_pairingRoute;
    if (m_route)
        return m_route->relayed ? QStringLiteral("中继连接") : QStringLiteral("P2P 直连");
    if (m_host && m_host->peerAddress())
        return *m_host->peerAddress();
    return QStringLiteral("对方设备");
}

QString ShareDialog::screen() const
{
    // The order of the tests matters: m_host and m_request can still be set after the end, so
    // m_ended comes first. status() and others compare these names, which must change together.
    if (m_ended)
        return QStringLiteral("ended");
    if (m_preparing)
        return QStringLiteral("preparing");
    if (!m_host)
        return QStringLiteral("retry");
    if (!m_request) {
        if (m_pairInvite)
            return m_pairingStatus ? QStringLiteral("pairingStatus") : QStringLiteral("code");
        return m_receiptAccepted ? QStringLiteral("receiptRoute") : QStringLiteral("direct");
    }
    return m_host->state() == SessionState::pending ? QStringLiteral("request") : QStringLiteral("sharing");
}

QString ShareDialog::status() const
{
    const QString view = screen();
    if (view == QLatin1String("ended"))
        return kEndedText;
    if (view == QLatin1String("preparing"))
        return kPreparingText;
    // The optionals are dereferenced unchecked here and below because screen() returns each name
    // only when the matching member is set.
    if (view == QLatin1String("pairingStatus"))
        return *m_pairingStatus;
    if (view == QLatin1String("code") || view == QLatin1String("direct"))
        return kWaitingText;
    if (view == QLatin1String("receiptRoute")) {
        if (!m_route)
            return QStringLiteral("正在尝试跨网连接…");
        return (m_route->relayed ? QStringLiteral("中继连接") : QStringLiteral("P2P 直连")) + QStringLiteral("已建立，等待连接申请");
    }
    if (view == QLatin1String("sharing")) {
        if (!m_host->transfer())
            return QStringLiteral("对端仅支持连接测试，请更新桌面版。");
        return m_host->state() == SessionState::controlling ? QStringLiteral("正在共享主屏幕 · 允许操作")
                                                            : QStringLiteral("正在共享主屏幕 · 只读");
    }
    if (view == QLatin1String("request"))
        return m_request->access() == AccessMode::view ? QStringLiteral("对方申请查看屏幕") : QStringLiteral("对方申请查看并操作");
    // Only "retry" is left here; m_error holds what there is to say.
    return {};
}

QString ShareDialog::indicator() const
{
    if (screen() != QLatin1String("sharing") || !m_host || !m_host->transfer())
        return {};
    return m_host->state() == SessionState::controlling ? QStringLiteral("对方正在操作你的电脑")
                                                        : QStringLiteral("对方正在查看你的屏幕");
}

QString ShareDialog::clipboardLine() const
{
    return clipboardShared() ? QStringLiteral("剪贴板共享中") : QString();
}

QString ShareDialog::approvalClipboardLine() const
{
    // Announced only if the guest asked for control, the desktop and the clipboard, and this
    // desktop can share it in the background.
    if (!controlRequested() || !desktopRequested() || !m_request->clipboard() || !SessionClipboard::sharedInBackground())
        return {};
    return QStringLiteral("允许操作后，两台电脑复制的文字会互相同步（密码管理器标为机密的内容除外），共享中可随时关闭。");
}

QString ShareDialog::clipboardNote() const
{
    // The counterpart of approvalClipboardLine(): control is granted and the guest asked for the
    // clipboard, but this desktop cannot share it in the background.
    if (screen() != QLatin1String("sharing") || !m_host || m_host->clipboardAgreed()
        || m_host->state() != SessionState::controlling || !m_request || !m_request->clipboard()
        || SessionClipboard::sharedInBackground())
        return {};
    return QStringLiteral("这台电脑的桌面（Wayland）只让前台窗口读写剪贴板，本次会话不共享剪贴板。");
}

void ShareDialog::setClipboardShared(bool shared)
{
    if (m_host && !m_closed)
        m_host->setClipboardShared(shared);
}

QString ShareDialog::actionLabel() const
{
    return !m_host || m_ended ? QStringLiteral("关闭") : QStringLiteral("结束共享");
}

QString ShareDialog::requestLine() const
{
    return QStringLiteral("连接来自 ") + remoteName() + QStringLiteral("。请选择本次允许的权限。");
}

QString ShareDialog::routeLine() const
{
    if (m_pairingRoute && m_request && !m_ended)
        return QStringLiteral("连接方式 · ") + *m_pairingRoute;
    return {};
}

void ShareDialog::retry()
{
    core::spawn(issue());
}

void ShareDialog::allow(bool control)
{
    core::spawn(approve(control ? AccessMode::control : AccessMode::view));
}

void ShareDialog::refuse()
{
    // Refusing closes the whole host, not just the request; _prepare(), waiting for that, then
    // marks the session as ended.
    if (m_host)
        core::spawn(m_host->close());
}

void ShareDialog::useReceipt()
{
    core::spawn(confirm(m_receiptText));
}

void ShareDialog::pasteReceiptLater()
{
    core::spawn(pasteReceipt());
}

} // namespace quelto::ui
