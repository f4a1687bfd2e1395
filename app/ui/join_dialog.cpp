/*
 * Takes a pasted invitation to a running session. connect() reads the text into an Attempt, then
 * _run() finds a road (a direct address, the pairing service, or a bridge with a receipt) and ends
 * up with one LanController, whose states drive m_state; screen(), status() and the other texts
 * are worked out from the members. Both coroutines can resume after the dialog was closed or
 * deleted, so after a wait they check `self`, then m_closed, before going on. A failed attempt
 * gets its text from Attempt::message().
 */
#include "ui/join_dialog.h"

#include "ui/clipboard.h"

#include "lan/invitation.h"
#include "p2p/ticket.h"

#include <QTimer>

namespace quelto::ui {

namespace {

const QString kJoinPrefix = QStringLiteral("quelto://join/");
const QString kNoServiceText = QStringLiteral("这台设备还没有服务地址，请粘贴机主复制的完整邀请。");
const QString kSettingsUnreadableText = QStringLiteral("无法读取服务配置，请粘贴完整邀请。");
const QString kNotAnInvitationText = QStringLiteral("请粘贴机主从Quelto远控复制的完整邀请。");
const QString kNoRouteText = QStringLiteral("未能连到对方。当前没有可用的中继服务，无法替这次连接转发。");
const QString kEndedBeforeGrantText = QStringLiteral("申请已送达，但在授权前关闭了。请与机主确认后创建新邀请。");
// message() compares the text of a timeout with this, so the wording must stay equal to that of
// the error thrown; a mismatch would give one of the later texts instead.
const char kHandshakeTimeout[] = "Device handshake timed out";

} // namespace

// What an attempt has learnt so far. connect() and _run() share it, so that when _run() throws,
// the road it had reached is still there to choose the message by.
struct JoinDialog::Attempt {
    std::optional<LanInvitation> target;
    std::optional<PairInvite> pairInvite;
    std::optional<DirectInvite> direct;
    std::optional<PeerOffer> offer;
    bool kept = false;
    // The session has reported at least one state, so a failure now is a broken connection and not
    // one that never came about.
    bool anyState = false;

    // The user's text for a failure of the road or the session, by the first row that fits.
    QString message(const std::exception_ptr &failure) const
    {
        enum Kind { Pairing, Timeout, Handshake, Socket, HelperStart, Other } kind = Other;
        QString text;
        try {
            std::rethrow_exception(failure);
        } catch (const PairingFailure &error) {
            kind = Pairing;
            text = error.message();
        } catch (const TimeoutError &error) {
            kind = Timeout;
            text = error.message();
        } catch (const HandshakeError &) {
            kind = Handshake;
        } catch (const SocketError &) {
            kind = Socket;
        } catch (const ProcessStartError &) {
            kind = HelperStart;
        } catch (...) {
        }
        // The order of the rows decides: a pairing error brings its own text, and a handshake
        // timeout is named before the general timeouts. With a QL4 invitation whose bridge fails
        // on a socket, offer is set, no state came and kept is false, so the answer is
        // kNoRouteText and not the socket text further down.
        const bool before = !anyState;
        if (kind == Pairing)
            return text;
        if (kind == Timeout && text == QLatin1String(kHandshakeTimeout))
            return QStringLiteral("已联系到设备，但它未完成安全握手。请确认机主仍开着共享窗口，再重试。");
        if (kind == Timeout && pairInvite)
            return QStringLiteral("机主或配对服务回应超时，请确认共享窗口仍开着。");
        if (pairInvite && before)
            return QStringLiteral("未能完成设备身份验证或提交申请，请重新获取邀请。");
        if (kind == HelperStart)
            return QStringLiteral("无法启动跨网组件，请重新完整解压并打开桌面测试包。");
        if (offer && before && !kept && kind != Handshake)
            return kNoRouteText;
        if ((kind == Socket || kind == Timeout) && before) {
            if (target && target->address().isLoopback())
                return QStringLiteral("无法连接本机测试地址。请让机主用新版重新共享并发送邀请。");
            return QStringLiteral("未收到共享端 ") + (target ? addressText(target->address()) : QString())
                + QStringLiteral(" 的回应。请让机主保持共享窗口打开，并复制新版生成的邀请。");
        }
        if (kind == Handshake && !kept)
            return QStringLiteral("未能验证共享端的身份。请重新复制机主当前共享窗口中的完整邀请。");
        return before ? QStringLiteral("共享端没有确认这个邀请。请确认邀请来自仍打开的共享窗口，且尚未被使用。")
                      : QStringLiteral("与共享端的连接已中断。重新连接需要机主创建新邀请。");
    }
};

JoinDialog::JoinDialog(QString initialText, AccessMode initialAccess, Services services, RecordCallback onRecord,
                       QObject *parent)
    : DialogModel(parent), m_services(std::move(services)), m_onRecord(std::move(onRecord)),
      m_code(std::move(initialText)), m_access(initialAccess), m_frames(new FrameFeed(this)),
      m_files(new FileTransferList(QStringLiteral("机主"), this)),
      m_typer([this](const QString &command) { sendInput(command); },
              [this] { return !m_controller || m_controller->inputReady(); })
{
    QObject::connect(&m_typer, &ClipboardTyper::progressed, this, &JoinDialog::typingChanged);
    // The form is on screen for one turn; then the attempt starts by itself.
    QTimer::singleShot(0, this, [this] {
        if (!m_closed)
            core::spawn(connect());
    });
}

JoinDialog::~JoinDialog()
{
    close();
}

void JoinDialog::setCode(const QString &code)
{
    if (code == m_code)
        return;
    m_code = code;
    emit codeChanged();
}

void JoinDialog::setAccessIndex(int index)
{
    const AccessMode access = index == 1 ? AccessMode::control : AccessMode::view;
    if (access == m_access)
        return;
    m_access = access;
    rebuild();
}

QString JoinDialog::formHint() const
{
    const QString text = m_code.trimmed();
    if (text.startsWith(QLatin1String("QL3-")))
        return QStringLiteral("旧版邀请需要交换回执，默认通过 Cloudflare STUN 查询设备地址。");
    if (text.startsWith(kJoinPrefix)) {
        try {
            return QStringLiteral("配对服务 · ") + PairInvite::parse(text).via().authority()
                + QStringLiteral("。优先直连，必要时自动中继。");
        } catch (const Error &) {
        }
    }
    return {};
}

// Ends the road, not the dialog: the pairing session stays as a closed object until the next
// connect() drops it, and m_controller is left to the caller.
void JoinDialog::cleanUp()
{
    m_typer.cancel();
    if (m_pairing)
        m_pairing->close();
    if (m_bridge)
        m_bridge->close();
    m_bridge.reset();
}

void JoinDialog::close()
{
    if (m_closed)
        return;
    m_cancel.complete();
    m_closed = true;
    m_typer.cancel();
    if (m_pairing)
        m_pairing->close();
    if (m_controller)
        m_controller->close();
    // Closed but kept, since _run() may still be waiting on a call of this bridge; stopped() lets
    // cleanUp() drop it when the wait returns.
    if (m_bridge)
        m_bridge->close();
}

QCoro::Task<void> JoinDialog::connect()
{
    // m_starting covers the wait for the settings, m_started the attempt after it, so a second
    // click meanwhile does nothing. After a failure before any state both are false and connect()
    // may run again.
    if (m_started || m_starting)
        co_return;
    m_starting = true;
    const QString text = m_code.trimmed();
    QPointer<JoinDialog> self(this);
    auto attempt = std::make_shared<Attempt>();
    std::optional<QString> refusal;
    try {
        // A link names its pairing service itself; a bare code does not, so the service must come
        // from this device's settings, and without one the code cannot be used.
        if (text.startsWith(kJoinPrefix) || PairInvite::isCode(text)) {
            std::optional<QUrl> service;
            if (!text.startsWith(kJoinPrefix)) {
                service = co_await m_services.loadSettings();
                if (!self)
                    co_return;
                if (m_closed) {
                    m_starting = false;
                    co_return;
                }
                if (!service) {
                    m_error = kNoServiceText;
                    m_starting = false;
                    rebuild();
                    co_return;
                }
            }
            attempt->pairInvite = PairInvite::parse(text, service);
        } else if (text.startsWith(QLatin1String("QL4-"))) {
            attempt->direct = DirectInvite::parse(text);
            attempt->offer = attempt->direct->offer();
        } else if (text.startsWith(QLatin1String("QL3-"))) {
            attempt->offer = PeerOffer::parse(text);
        }
        // Text with none of the known forms is tried as a plain LAN invitation, so anything else
        // ends in a FormatError and the refusal below. A pairing invitation gets its target later,
        // from join().
        if (!attempt->pairInvite) {
            if (attempt->direct)
                attempt->target = attempt->direct->base();
            else if (attempt->offer)
                attempt->target = attempt->offer->invitation();
            else
                attempt->target = LanInvitation::parse(text);
        }
    } catch (const FileSystemError &) {
        refusal = kSettingsUnreadableText;
    } catch (const FormatError &) {
        refusal = kNotAnInvitationText;
    } catch (...) {
        if (self)
            m_starting = false;
        throw;
    }
    if (!self)
        co_return;
    if (refusal) {
        m_starting = false;
        if (!m_closed) {
            m_error = refusal;
            rebuild();
        }
        co_return;
    }

    m_starting = false;
    m_started = true;
    if (attempt->direct)
        m_progress = QStringLiteral("正在寻找可用连接…");
    else if (attempt->pairInvite)
        m_progress = QStringLiteral("正在联系配对服务…");
    else
        m_progress.reset();
    // target is set whenever there is no pairing invitation, so it can be read here. status()
    // compares the label with the literal of the other branch, so the two must change together.
    if (!attempt->pairInvite && !attempt->offer)
        m_roadLabel = addressText(attempt->target->address());
    else
        m_roadLabel = QStringLiteral("跨网设备");
    m_state.reset();
    m_error.reset();
    // A pairing session of an earlier attempt is spent: its road is not this attempt's.
    if (m_pairing) {
        m_pairing->close();
        m_pairing.reset();
    }
    rebuild();

    std::exception_ptr failure;
    try {
        co_await _run(self, attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self)
        co_return;
    if (m_closed) {
        cleanUp();
        co_return;
    }
    const QString message = attempt->message(failure);
    m_frames->setFrame(std::nullopt);
    // A failure before any state goes back to the form: m_started is false, m_state empty, and
    // screen() gives "form", ready for another try. After a pending request m_started stays true,
    // m_state becomes ended, and screen() gives "status".
    m_started = attempt->anyState;
    m_state = attempt->anyState ? std::optional<SessionState>(SessionState::ended) : std::nullopt;
    m_error = message;
    if (m_controller)
        m_controller->close();
    m_controller.reset();
    m_receipt.reset();
    rebuild();
    cleanUp();
}

QCoro::Task<void> JoinDialog::_run(QPointer<JoinDialog> self, std::shared_ptr<Attempt> attempt)
{
    Attempt &a = *attempt;
    const SessionTimings timings = m_services.timings.session;
    std::unique_ptr<LanController> controller;
    // To be asked after each wait. `self` comes first, because `this` is dangling once the dialog
    // is gone. On true the caller returns at once, after closing what it still holds in a local,
    // since cleanUp() knows only the members.
    const auto stopped = [&self, this] {
        if (!self)
            return true;
        if (m_closed) {
            cleanUp();
            return true;
        }
        return false;
    };

    if (a.direct) {
        controller = co_await LanController::firstReachable(a.direct->paths(), m_access, m_cancel, timings);
        if (stopped()) {
            if (controller)
                controller->close();
            co_return;
        }
        // No controller means that no direct path answered. If the invitation also carries an
        // offer, the bridge further down is tried; otherwise the road ends here.
        if (controller) {
            m_roadLabel = QStringLiteral("设备直连");
            rebuild();
        } else if (!a.offer) {
            throw PairingFailure(kNoRouteText);
        } else {
            m_progress = QStringLiteral("正在准备备用连接…");
            rebuild();
        }
    }

    if (a.pairInvite) {
        m_pairing.reset(new PairSession(
            *a.pairInvite,
            [self](const QString &text) {
                if (self && !self->m_closed) {
                    self->m_progress = text;
                    self->rebuild();
                }
            },
            m_services.startBridge, m_services.timings.pairing));
        PairSession *pairing = m_pairing.get();
        const PairSession::Joined joined = co_await pairing->join();
        if (stopped())
            co_return;
        a.target = joined.invitation;
        m_roadLabel = joined.route;
        m_progress = QStringLiteral("已通过") + joined.route + QStringLiteral("连接，正在提交申请…");
        rebuild();
    }

    if (!controller && a.offer) {
        std::unique_ptr<PeerBridge> started = co_await m_services.startBridge();
        // The bridge is still in a local, which cleanUp() does not reach.
        if (stopped()) {
            started->close();
            co_return;
        }
        m_bridge.reset(started.release());
        PeerBridge *bridge = m_bridge.get();
        const QString answer = co_await bridge->answer(a.offer->sdp());
        if (stopped())
            co_return;
        // While ready() waits, the receipt makes screen() give "receipt", so the person can pass
        // it to the other side; it goes again once the route stands.
        m_receipt = a.offer->receipt(answer);
        rebuild();
        const PeerRoute route = co_await bridge->ready();
        if (stopped())
            co_return;
        // From here the invitation leads through the bridge's local port, so the connect below is
        // the same call for a LAN road and a bridged one.
        a.target = a.target->throughLocalPort(route.port);
        m_receipt.reset();
        m_roadLabel = route.relayed ? QStringLiteral("中继连接") : QStringLiteral("P2P 直连");
        rebuild();
    }

    if (!controller)
        controller = co_await LanController::connect(*a.target, m_access, m_cancel, timings);
    if (stopped()) {
        controller->close();
        co_return;
    }
    // From here the controller is ended through the member. The callbacks capture `self` and not
    // `this`, because they may be called when the dialog is closed or gone.
    m_controller.reset(controller.release());
    a.kept = true;
    m_controller->setClipboard(&m_clipboard);
    m_controller->setFileFolder(m_services.receiveFolder.isEmpty() ? defaultReceiveFolder() : m_services.receiveFolder);
    m_controller->onFilesAgreed = [self] {
        if (self && !self->m_closed && self->m_controller)
            self->m_files->attach(self->m_controller->files());
    };
    m_controller->onClipboardChanged = [self] {
        if (self && !self->m_closed)
            emit self->changed();
    };
    m_controller->onFrame = [self](const DesktopFrame &frame) {
        if (self && !self->m_closed && self->shown()) {
            // Asked before setFrame(), which makes hasFrame() true.
            const bool first = !self->m_frames->hasFrame();
            self->m_frames->setFrame(frame);
            // Whether the host confirmed the input extension is known from the first frame on.
            if (first)
                emit self->changed();
        }
    };
    m_controller->onPicture = [self](const QImage &picture) {
        if (self && !self->m_closed && self->shown()) {
            const bool first = !self->m_frames->hasFrame();
            self->m_frames->setPicture(picture);
            if (first)
                emit self->changed();
        }
    };
    // The view's size goes to a streaming host, now and whenever it changes.
    if (!m_frames->viewSize().isEmpty())
        m_controller->setViewSize(m_frames->viewSize());
    // The controller is the connection's context, so the connection goes with it and the raw
    // pointer in the lambda is not used after the controller's end.
    QObject::connect(m_frames, &FrameFeed::viewSizeChanged, m_controller.get(),
                     [session = m_controller.get()](QSize size) { session->setViewSize(size); });

    LanController *session = m_controller.get();
    while (true) {
        const std::optional<SessionState> next = co_await session->nextState();
        if (stopped())
            co_return;
        if (!next)
            break;
        a.anyState = true;
        const SessionState state = *next;
        if (state == SessionState::pending)
            setCode(QString());
        if (state == SessionState::ended)
            m_frames->setFrame(std::nullopt);
        // Must be worked out before m_state is overwritten: pending followed by ended is true,
        // controlling followed by ended is false.
        const bool endedBeforeGrant = state == SessionState::ended && m_state == SessionState::pending;
        m_state = state;
        if (session->failure())
            m_error = *session->failure();
        else if (endedBeforeGrant)
            m_error = kEndedBeforeGrantText;
        else
            m_error.reset();
        rebuild();
        if (m_onRecord && state == SessionState::viewing)
            m_onRecord(roadLabel(), AccessMode::view);
        else if (m_onRecord && state == SessionState::controlling)
            m_onRecord(roadLabel(), AccessMode::control);
        // The callback is foreign code that may have deleted the dialog, and the next round would
        // then use a controller that went with it.
        if (!self)
            co_return;
    }
    cleanUp();
}

QString JoinDialog::screen() const
{
    if (m_state == SessionState::viewing || m_state == SessionState::controlling)
        return QStringLiteral("session");
    if (!m_started)
        return QStringLiteral("form");
    if (m_receipt)
        return QStringLiteral("receipt");
    return QStringLiteral("status");
}

QString JoinDialog::status() const
{
    // Before the first state the progress text comes first. An invitation with just an offer
    // starts without one and shows that the receipt is being made; a plain LAN one names the
    // address.
    if (!m_state) {
        if (m_progress)
            return *m_progress;
        if (m_roadLabel == QStringLiteral("跨网设备"))
            return QStringLiteral("正在生成回执…");
        return QStringLiteral("正在联系共享端 ") + roadLabel() + QStringLiteral("…");
    }
    if (*m_state == SessionState::pending)
        return QStringLiteral("申请已送达，等待机主确认");
    if (*m_state == SessionState::ended)
        return QStringLiteral("会话已结束");
    return {};
}

QString JoinDialog::actionLabel() const
{
    // An empty m_state also differs from ended, so an attempt with no state yet is offered for
    // ending, not just closing.
    return m_started && m_state != SessionState::ended ? QStringLiteral("结束连接") : QStringLiteral("关闭");
}

QString JoinDialog::routeLine() const
{
    if (m_pairing && m_state && *m_state != SessionState::ended)
        return QStringLiteral("连接方式 · ") + roadLabel();
    return {};
}

void JoinDialog::send()
{
    core::spawn(connect());
}

void JoinDialog::sendInput(const QString &command)
{
    // Input counts only while this side controls. Cancelling the typer here stops the rest of a
    // clipboard text when control is lost midway.
    if (!m_controller || m_closed || m_state != SessionState::controlling) {
        m_typer.cancel();
        return;
    }
    try {
        // The two flags tell the parser what this session supports; a command it refuses is
        // dropped, and the session goes on.
        m_controller->sendInput(DesktopInput::parse(command, m_controller->extendedInput(), m_controller->taps()));
    } catch (const FormatError &) {
    }
}

void JoinDialog::sendClipboardText()
{
    if (!controlling() || m_typer.running())
        return;
    const std::optional<QString> text = clipboard().read();
    const auto commands = text ? typingCommands(*text) : std::nullopt;
    if (!commands) {
        // Tells a text that is too long from one with nothing to type. Counted in code points, so
        // a character of two QChars counts once.
        m_typingNote = text && text->toUcs4().size() > kMaxTypedCharacters
            ? QStringLiteral("剪贴板文字超过 %1 字，请分段发送。").arg(kMaxTypedCharacters)
            : QStringLiteral("剪贴板里没有可发送的文字。");
        emit typingChanged();
        return;
    }
    m_typingNote.reset();
    m_typer.start(*commands);
}

QString JoinDialog::clipboardLine() const
{
    if (!clipboardAgreed())
        return {};
    // When both sides have switched it off, the line names this side's switch, the one the person
    // can change.
    if (!m_controller->clipboardSharedHere())
        return QStringLiteral("你已关闭剪贴板同步");
    return m_controller->clipboardShared() ? QStringLiteral("剪贴板同步中") : QStringLiteral("机主已关闭剪贴板同步");
}

void JoinDialog::setClipboardHere(bool shared)
{
    // The controller tells of the change, and that updates the screen.
    if (m_controller && !m_closed)
        m_controller->setClipboardSharedHere(shared);
}

QString JoinDialog::typingLine() const
{
    if (m_typer.running())
        return QStringLiteral("正在发送剪贴板文字 %1 / %2").arg(m_typer.sent()).arg(m_typer.total());
    return m_typingNote.value_or(QString());
}

} // namespace quelto::ui
