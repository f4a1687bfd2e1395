#include "runner/wayland_desktop.h"

#include "runner/desktop_channel.h"
#include "runner/input_mapping.h"
#include "runner/pipewire_stream.h"
#include "runner/portal_capture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <fcntl.h>

namespace quelto::runner {

namespace {

constexpr int kLeftButton = 0x110;  // BTN_LEFT of the kernel's input codes
// A key that no layout gives a symbol to (evdev's KEY_RESERVED): it wakes the seat's keyboard,
// and no program takes it for a key the guest pressed.
constexpr int kInertKey = 0;
// The compositor sends a picture when something changes, and about every ten seconds
// otherwise: the first one may take that long on a still screen.
constexpr auto kFirstFrameLimit = std::chrono::milliseconds(12000);
// Notches of merged wheel turns, at most, each way.
constexpr int kMaxMergedNotches = 30;

// The portal's restore token for view-only sharing, so that the user is asked once. It lets
// this program skip the dialog and nothing else; it is kept readable by the user only.
QString tokenPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/quelto-remote/screencast-token");
}

QString loadToken()
{
    QFile file(tokenPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

void saveToken(const QString &token)
{
    QDir().mkpath(QFileInfo(tokenPath()).path());
    QSaveFile file(tokenPath());
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(token.toUtf8());
    file.commit();
}

} // namespace

bool waylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

WaylandDesktop::WaylandDesktop(int idleLimitMs)
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleLimitMs);
    connect(&m_idle, &QTimer::timeout, this, &WaylandDesktop::stop);
}

WaylandDesktop::~WaylandDesktop()
{
    stop();
}

void WaylandDesktop::stop()
{
    m_prepared = false;
    m_input.clear();
    // Nothing stays pressed on the desktop once the sharing is over.
    if (m_session && m_session->isOpen()) {
        for (const int button : std::as_const(m_heldButtons))
            m_session->pointerButton(button, false);
        for (const int modifier : std::as_const(m_heldKeys))
            m_session->keysym(modifier, false);
    }
    m_heldButtons.clear();
    m_heldKeys.clear();
    m_keymap.reset();
    m_idle.stop();
    ++m_preparing;
    if (m_session)
        m_session->close();
    m_session.reset();
    // A prepare waiting for the first picture gets its answer even when its wait never ran.
    m_firstFrame.complete(false);
    // A capture under way (a wait for mutter's first buffer takes up to seconds) returns at
    // once; captures still queued behind it are dropped, and their callers' own time limits
    // answer them.
    if (m_capture)
        m_capture->interrupt();
    m_thread.quit();
    m_thread.wait();
    delete m_capture;
    m_capture = nullptr;
}

void WaylandDesktop::prepare(bool control, std::shared_ptr<engine::MethodResult> result)
{
    core::spawn(_prepare(control, std::move(result)));
}

QCoro::Task<void> WaylandDesktop::_prepare(bool control, std::shared_ptr<engine::MethodResult> result)
{
    // A new prepare ends the sharing before it: one portal session at a time.
    stop();
    const int serial = m_preparing;
    QPointer<WaylandDesktop> self(this);
    const PortalSession::Offer offer = co_await PortalSession::offered();
    if (!self || serial != m_preparing)
        co_return ReplyOnMain(result, {}, kPortalClosedText);
    if (!offer.screenCast)
        co_return ReplyOnMain(result, {}, kNoPortalText);
    if (control && !offer.remoteDesktop)
        co_return ReplyOnMain(result, {}, kNoRemoteDesktopText);

    auto session = std::make_unique<PortalSession>();
    PortalSession *portal = session.get();
    m_session = std::move(session);
    PortalSession::Started started;
    try {
        started = co_await portal->start(control, control ? QString() : loadToken());
    } catch (const PortalSession::Refused &refused) {
        if (self && serial == m_preparing)
            stop();
        co_return ReplyOnMain(result, {}, refused.text);
    }
    if (!self || serial != m_preparing)
        co_return ReplyOnMain(result, {}, kPortalClosedText);
    if (!control && !portal->restoreToken().isEmpty())
        saveToken(portal->restoreToken());

    auto stream = PipeWireStream::open(fcntl(started.remote.fileDescriptor(), F_DUPFD_CLOEXEC, 3), started.node);
    if (!stream) {
        stop();
        co_return ReplyOnMain(result, {}, kPortalFailedText);
    }
    m_node = started.node;
    m_size = started.size;
    m_capture = new PortalCapture(std::move(stream));
    m_capture->moveToThread(&m_thread);
    m_thread.start();
    if (control) {
        m_keymap = std::make_unique<WaylandKeymap>();
        // A fresh seat gets its keyboard and pointer with the first event of each, and that
        // event is lost or late: a modifier and a motion by nothing go first, so the guest's
        // first key and first click arrive.
        // They go through the queue, with time to settle before the guest's own input: a
        // Shift release still on its way would otherwise turn the first keys into shifted ones.
        // Press and release apart: a late press behind its release would leave Shift held.
        m_input.push([this] { return m_session->keycode(kInertKey, true); }, true);
        m_input.push([this] { return m_session->keycode(kInertKey, false); }, true);
        m_input.push([this] { return m_session->pointerNudge(); }, true);
    }
    // Prepared once there is a picture, so the guest's first capture has one.
    core::Completion<bool> first;
    m_firstFrame = first;
    QMetaObject::invokeMethod(m_capture, [capture = m_capture, first]() mutable {
        const bool ok = capture->waitForFirstFrame(kFirstFrameLimit);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [first, ok]() mutable { first.complete(ok); }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    const bool pictured = co_await first;
    if (!self || serial != m_preparing)
        co_return ReplyOnMain(result, {}, kPortalClosedText);
    if (!pictured) {
        stop();
        co_return ReplyOnMain(result, {}, kCaptureStoppedText);
    }
    m_prepared = true;
    m_idle.start();
    ReplyOnMain(result, {});
}

void WaylandDesktop::onCapture(std::shared_ptr<engine::MethodResult> result,
                               std::function<std::pair<QVariant, QString>(PortalCapture *)> work)
{
    if (!m_prepared || !m_capture) {
        ReplyOnMain(result, {}, kChangedText);
        return;
    }
    if (m_session && m_session->ended().isCompleted()) {
        ReplyOnMain(result, {}, kSourceEndedText);
        return;
    }
    m_idle.start();
    QMetaObject::invokeMethod(m_capture, [capture = m_capture, work = std::move(work), result] {
        const auto [value, error] = work(capture);
        ReplyOnMain(result, value, error);
    }, Qt::QueuedConnection);
}

void WaylandDesktop::capture(int edge, std::shared_ptr<engine::MethodResult> result)
{
    onCapture(std::move(result), [edge](PortalCapture *capture) {
        const CaptureWorker::Reply reply = capture->capture(edge);
        return std::pair<QVariant, QString>(reply.error.isEmpty() ? QVariant(reply.jpeg) : QVariant(), reply.error);
    });
}

void WaylandDesktop::stream(const StreamEncoder::Ask &ask, std::shared_ptr<engine::MethodResult> result)
{
    onCapture(std::move(result), [ask](PortalCapture *capture) {
        const CaptureWorker::StreamReply reply = capture->stream(ask);
        return std::pair(reply.error.isEmpty() ? StreamReplyValue(reply.frame) : QVariant(), reply.error);
    });
}

bool WaylandDesktop::input(const QString &command)
{
    if (!m_prepared || !m_session || !m_session->isOpen() || m_session->ended().isCompleted())
        return false;
    if (command.startsWith(QLatin1String("click ")))
        return click(command);
    if (command.startsWith(QLatin1String("press ")) || command.startsWith(QLatin1String("tap ")))
        return combination(command);
    if (pointerCommand(command))
        return pointer(command);
    return key(command);
}

bool WaylandDesktop::pointer(const QString &command)
{
    const auto pointer = pointerCommand(command);
    if (!pointer || m_size.isEmpty() || !m_input.hasRoomFor(2))
        return false;
    if (pointer->kind == PointerCommand::scroll) {
        // Turns that wait behind each other are one turn of all their notches: a fast wheel
        // costs one settle, not one per command.
        // Only a turn on the same axes: the portal may reorder calls sent back to back, so turns
        // of another axis keep their own settle and their order.
        auto *waiting = m_input.joinable(InputQueue::Kind::scroll);
        if (waiting && (waiting->value->x() != 0) == (pointer->dx != 0) && (waiting->value->y() != 0) == (pointer->dy != 0)) {
            const QPoint merged = *waiting->value + QPoint(pointer->dx, pointer->dy);
            if (std::abs(merged.x()) <= kMaxMergedNotches && std::abs(merged.y()) <= kMaxMergedNotches) {
                *waiting->value = merged;
                return true;
            }
        }
        const auto notches = std::make_shared<QPoint>(pointer->dx, pointer->dy);
        // The compositor hands out a turn of several notches over time: the next command waits.
        m_input.push([this, notches] {
            const int dx = notches->x(), dy = notches->y();
            return (!dy || m_session->pointerAxisDiscrete(0, dy)) && (!dx || m_session->pointerAxisDiscrete(1, dx));
        }, true, false, InputQueue::Kind::scroll, notches);
        return true;
    }
    const QPoint p = clickPoint(QRect(QPoint(0, 0), m_size), pointer->x, pointer->y);
    if (pointer->kind == PointerCommand::move) {
        // A motion that still waits goes to the newest position instead: only where the
        // pointer ends up matters, and a backlog of motions would only delay what follows.
        if (auto *waiting = m_input.joinable(InputQueue::Kind::move)) {
            *waiting->value = p;
            return true;
        }
        const auto target = std::make_shared<QPoint>(p);
        // Kept apart from the next call like keys: the portal may hand two motions sent back to
        // back to the compositor the other way round, and a drag then ends at the earlier point.
        m_input.push([this, target] { return m_session->pointerMotion(m_node, target->x(), target->y()); }, false, true,
              InputQueue::Kind::move, target);
        return true;
    }
    const int button = evdevButton(pointer->button);
    const bool down = pointer->kind == PointerCommand::down;
    m_input.push([this, p] { return m_session->pointerMotion(m_node, p.x(), p.y()); }, true);
    // A button in a frame of its own: what comes next (a wheel turn) does not overtake it.
    m_input.push([this, button, down] { return pressButton(button, down); }, true);
    return true;
}

bool WaylandDesktop::pressButton(int button, bool down)
{
    // Noted as it goes out, so that stopping releases exactly what the desktop has down, a
    // click's own press included.
    m_heldButtons.removeAll(button);
    if (down)
        m_heldButtons.append(button);
    return m_session->pointerButton(button, down);
}

bool WaylandDesktop::combination(const QString &command)
{
    const auto combo = comboCommand(command);
    if (!combo)
        return false;
    const QList<unsigned long> modifiers = combo->modifiers;
    // A held combination repeats (Shift+Right selecting, Ctrl+Z undoing): while the previous one
    // still waits to let go of the very same modifiers, they stay down and only the key repeats,
    // instead of two settles of the compositor per repeat.
    const bool repeat = !modifiers.isEmpty() && m_input.last() && m_input.last()->releases == modifiers;
    if (!m_input.hasRoomFor(repeat ? 2 : 4))
        return false;
    if (repeat) {
        m_input.dropLast();
        // The key before it (if still waiting) no longer needs the settle before a release.
        if (auto *before = m_input.last())
            m_input.setPause(*before, InputQueue::kKeyGapMs);
    } else {
        // The compositor tells clients the modifier state apart from the keys: the modifiers
        // settle before the key, and the key before they go up, or a client sees the key without
        // them (or the next key with them).
        m_input.push([this, modifiers] { return holdModifiers(modifiers); }, !modifiers.isEmpty());
    }
    const int keysym = int(combo->keysym);
    m_input.push([this, keysym] { return down(keysym); }, false, true);
    m_input.push([this, keysym] { return up(keysym); }, !modifiers.isEmpty(), true);
    m_input.push([this, modifiers] { return letGoOf(modifiers); }, !modifiers.isEmpty());
    if (!modifiers.isEmpty())
        m_input.last()->releases = modifiers;
    return true;
}

bool WaylandDesktop::click(const QString &command)
{
    const QStringList parts = command.split(u' ');
    if (parts.size() != 3 || m_size.isEmpty() || !m_input.hasRoomFor(3))
        return false;
    const QPoint p = clickPoint(QRect(QPoint(0, 0), m_size), parts[1].toLongLong(), parts[2].toLongLong());
    m_input.push([this, p] { return m_session->pointerMotion(m_node, p.x(), p.y()); }, true);
    m_input.push([this] { return pressButton(kLeftButton, true); }, true);
    m_input.push([this] { return pressButton(kLeftButton, false); });
    return true;
}

bool WaylandDesktop::key(const QString &command)
{
    const auto key = keyCommand(command);
    if (!key)
        return false;
    const uint code = key->keysym >= 0x1000000 ? uint(key->keysym - 0x1000000) : uint(key->keysym);
    if (key->typed && needsCode(code))
        return typeByCode(code);
    if (!m_input.hasRoomFor(2))
        return false;
    const int keysym = int(key->keysym);
    m_input.push([this, keysym] { return down(keysym); }, false, true);
    m_input.push([this, keysym] { return up(keysym); }, false, true);
    return true;
}

// The desktop drops a keysym that no key of its layout has (GNOME 43 does), so such a character
// goes the way a person types one: Ctrl+Shift+U, its code in hexadecimal, a space. GTK programs
// take that by themselves, and every program that uses IBus (the input method of GNOME
// desktops); anywhere else the character does not arrive, as it would not otherwise.
namespace {

// The keys of a character's entry by its code: its hexadecimal digits and the space that ends
// it (Latin-1 keysyms are their characters).
QList<int> codeEntry(uint code)
{
    const QByteArray digits = QByteArray::number(code, 16);
    QList<int> entry(digits.cbegin(), digits.cend());
    entry.append(' ');
    return entry;
}

} // namespace

bool WaylandDesktop::needsCode(uint code) const
{
    const uint32_t keysym = code < 0x100 ? code : 0x1000000 + code;
    if (!m_keymap || m_keymap->types(keysym) != false)
        return false;
    // The entry needs its own keys: a layout without U or the hex digits cannot take it.
    const auto typeable = [&](int key) { return m_keymap->types(uint32_t(key)) == true; };
    const QList<int> entry = codeEntry(code);
    return typeable('u') && std::all_of(entry.cbegin(), entry.cend(), typeable);
}

bool WaylandDesktop::typeByCode(uint code)
{
    static const QList<unsigned long> held{0xffe3, 0xffe1};  // Control_L, Shift_L
    const QList<int> entry = codeEntry(code);
    if (!m_input.hasRoomFor(4 + 2 * size_t(entry.size()), true))
        return false;
    m_input.push([this] { return holdModifiers(held); }, true, false, InputQueue::Kind::other, {}, true);
    m_input.push([this] { return down('u'); }, false, true, InputQueue::Kind::other, {}, true);
    m_input.push([this] { return up('u'); }, true, false, InputQueue::Kind::other, {}, true);
    m_input.push([this] { return letGoOf(held); }, true, false, InputQueue::Kind::other, {}, true);
    for (const int keysym : entry) {
        m_input.push([this, keysym] { return down(keysym); }, false, true, InputQueue::Kind::other, {}, true);
        m_input.push([this, keysym] { return up(keysym); }, false, true, InputQueue::Kind::other, {}, true);
    }
    return true;
}

// Modifiers go down in order and up in reverse; until they are up, stopping releases them.
bool WaylandDesktop::holdModifiers(const QList<unsigned long> &modifiers)
{
    bool ok = true;
    for (const unsigned long modifier : modifiers) {
        ok = m_session->keysym(int(modifier), true) && ok;
        m_heldKeys.append(int(modifier));
    }
    return ok;
}

bool WaylandDesktop::letGoOf(const QList<unsigned long> &modifiers)
{
    bool ok = true;
    for (qsizetype i = modifiers.size(); i > 0; --i) {
        ok = m_session->keysym(int(modifiers[i - 1]), false) && ok;
        m_heldKeys.removeOne(int(modifiers[i - 1]));
    }
    return ok;
}

// A key goes down and up in two steps; until it is up, stopping releases it.
bool WaylandDesktop::down(int keysym)
{
    m_heldKeys.append(keysym);
    return m_session->keysym(keysym, true);
}

bool WaylandDesktop::up(int keysym)
{
    m_heldKeys.removeOne(keysym);
    return m_session->keysym(keysym, false);
}

} // namespace quelto::runner
