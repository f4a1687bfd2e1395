#pragma once

#include "engine/messenger.h"
#include "core/async.h"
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
    // Input goes out in order; after a pointer motion the compositor needs a moment before a
    // button, or the button lands where the pointer was.
    // `pauseAfter`: the compositor's time to settle after it (pointer and modifier changes);
    // `keyGap`: the short gap after a key, so the next key's calls cannot overtake it.
    bool down(int keysym);
    bool up(int keysym);
    bool holdModifiers(const QList<unsigned long> &modifiers);
    bool letGoOf(const QList<unsigned long> &modifiers);

    void drain();

    std::unique_ptr<PortalSession> m_session;
    quint32 m_node = 0;
    QSize m_size;
    bool m_prepared = false;
    int m_preparing = 0;  // the newest prepare; an older one that finishes late is dropped
    core::Completion<bool> m_firstFrame;  // the newest prepare's wait for a first picture
    PortalCapture *m_capture = nullptr;
    QThread m_thread;
    struct Action {
        std::function<bool()> run;
        int pauseMs = 0;
        // The modifiers this action lets go of (the end of a combination), if that is all it does.
        QList<unsigned long> releases;
        // A pointer motion (to `value`) or a wheel turn (of `value` notches) that a newer one may
        // join while it waits.
        enum Kind { other, move, scroll } kind = other;
        std::shared_ptr<QPoint> value;
        // A step of a character typed by its code: text, which may wait longer than the rest.
        bool byCode = false;
    };
    Action *joinable(Action::Kind kind);
    // Whether `actions` more may wait: the queue holds at most a bounded time of input, and
    // apart from it a bounded number of characters typed by code (`byCode`).
    bool hasRoomFor(size_t actions, bool byCode = false) const;
    // `kind` and `value`: what a newer motion or wheel turn may join while this one waits.
    void queue(std::function<bool()> action, bool pauseAfter = false, bool keyGap = false, Action::Kind kind = Action::other,
               std::shared_ptr<QPoint> value = {}, bool byCode = false);
    // Adds (`sign` 1) or takes away (-1) what `action` counts towards the bounds of the queue.
    void count(const Action &action, int sign);
    std::deque<Action> m_actions;
    // What the waiting actions add up to, kept as they come and go: a queue of typed text holds
    // tens of thousands of them, too many to add up at every command.
    struct Backlog {
        int waitingMs = 0;         // settles and gaps of the actions that are not typed by code
        qsizetype actions = 0;     // those actions
        qsizetype byCode = 0;      // steps of characters typed by code
    } m_backlog;
    QList<int> m_heldButtons;    // evdev codes the desktop has pressed (sent, not queued)
    QList<int> m_heldKeys;  // keysyms pressed and not yet released (a key, a combination)
    QTimer m_pace;
    QTimer m_idle;
    // The desktop's keyboard map, known while control is granted.
    std::unique_ptr<WaylandKeymap> m_keymap;
};

} // namespace quelto::runner
