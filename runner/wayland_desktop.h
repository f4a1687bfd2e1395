#pragma once

#include "engine/messenger.h"
#include "core/async.h"
#include "runner/input_queue.h"
#include "runner/portal_session.h"
#include "runner/stream_encoder.h"
#include "runner/wayland_keymap.h"

#include <QObject>
#include <QPoint>
#include <QSize>
#include <QThread>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

namespace quelto::runner {

class PortalCapture;

// Whether this is a Wayland session, where X11 cannot see the desktop.
bool waylandSession();

// The desktop channel's backend on a Wayland session: the desktop portal asks the user and
// hands out the monitor as a PipeWire stream, and takes pointer and keyboard events for control.
class WaylandDesktop : public QObject {
public:
    // A sharing ends without a word to the channel: the guest stops asking for frames. A
    // prepared session that has had no capture for this long is closed, and with it the
    // system's sharing indicator.
    static constexpr int kIdleLimitMs = 25000;

    explicit WaylandDesktop(int idleLimitMs = kIdleLimitMs);
    ~WaylandDesktop() override;

    void prepare(bool control, std::shared_ptr<engine::MethodResult> result);
    void capture(int edge, std::shared_ptr<engine::MethodResult> result);
    void stream(const StreamEncoder::Ask &ask, std::shared_ptr<engine::MethodResult> result);
    bool input(const QString &command);
    // The system ended the sharing (its indicator, the portal or the compositor gone).
    bool sharingEnded() const { return m_session && m_session->ended().isCompleted(); }
    // Ends the portal session (the sharing ended, or the window goes).
    void stop();

private:
    QCoro::Task<void> _prepare(bool control, std::shared_ptr<engine::MethodResult> result);
    // Runs `work` on the capture's thread once the sharing is known to be prepared and alive, and
    // replies with its value or error.
    void onCapture(std::shared_ptr<engine::MethodResult> result,
                   std::function<std::pair<QVariant, QString>(PortalCapture *)> work);
    bool click(const QString &command);
    bool pressButton(int button, bool down);
    bool key(const QString &command);
    bool pointer(const QString &command);
    bool combination(const QString &command);
    // Whether `code` is a character the desktop's layouts cannot type but can enter by its code.
    bool needsCode(uint code) const;
    // Such a character, by its code (Ctrl+Shift+U, hex, space).
    bool typeByCode(uint code);
    // A key down or up, noted as held until it is up.
    bool down(int keysym);
    bool up(int keysym);
    bool holdModifiers(const QList<unsigned long> &modifiers);
    bool letGoOf(const QList<unsigned long> &modifiers);

    std::unique_ptr<PortalSession> m_session;
    quint32 m_node = 0;
    QSize m_size;
    bool m_prepared = false;
    int m_preparing = 0;  // the newest prepare; an older one that finishes late is dropped
    core::Completion<bool> m_firstFrame;  // the newest prepare's wait for a first picture
    PortalCapture *m_capture = nullptr;
    QThread m_thread;
    // Input goes out in order; after a pointer motion the compositor needs a moment before a
    // button, or the button lands where the pointer was.
    InputQueue m_input{[this] { return m_session && m_session->isOpen(); }};
    QList<int> m_heldButtons;    // evdev codes the desktop has pressed (sent, not queued)
    QList<int> m_heldKeys;  // keysyms pressed and not yet released (a key, a combination)
    QTimer m_idle;
    // The desktop's keyboard map, known while control is granted.
    std::unique_ptr<WaylandKeymap> m_keymap;
};

} // namespace quelto::runner
