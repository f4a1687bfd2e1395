#pragma once

#include "guest/controller.h"
#include "p2p/direct_invite.h"
#include "pairing/pair_invite.h"
#include "pairing/pair_session.h"
#include "ui/clipboard.h"
#include "ui/clipboard_typer.h"
#include "ui/file_list.h"
#include "ui/dialog_model.h"
#include "ui/frame_feed.h"
#include "ui/services.h"

#include <QPointer>
#include <optional>

namespace quelto::ui {

// The guest's whole side of one session: reads the invitation, finds a road to the host,
// sends the request, follows the host's answer and shows the remote screen once granted.
class JoinDialog : public DialogModel {
    Q_OBJECT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(int access READ accessIndex WRITE setAccessIndex NOTIFY changed)
    Q_PROPERTY(QString formHint READ formHint NOTIFY codeChanged)
    Q_PROPERTY(bool started READ started NOTIFY changed)
    // "form", "receipt", "status" or "session" (the remote screen fills the dialog).
    Q_PROPERTY(QString screen READ screen NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)
    Q_PROPERTY(QString receipt READ receipt NOTIFY changed)
    Q_PROPERTY(QString roadLabel READ roadLabel NOTIFY changed)
    Q_PROPERTY(QString routeLine READ routeLine NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool controlling READ controlling NOTIFY changed)
    Q_PROPERTY(QObject *frames READ frames CONSTANT)
    // The host confirmed the input extension: buttons, drags, scrolling and key combinations.
    Q_PROPERTY(bool extendedInput READ extendedInput NOTIFY changed)
    // It also confirmed the key-tap extension: a modifier alone (Super, Shift) goes too.
    Q_PROPERTY(bool taps READ taps NOTIFY changed)
    Q_PROPERTY(bool typing READ typing NOTIFY typingChanged)
    Q_PROPERTY(QString typingLine READ typingLine NOTIFY typingChanged)
    // Whether the host shares its clipboard with this session now: empty when it does not speak it.
    Q_PROPERTY(QString clipboardLine READ clipboardLine NOTIFY changed)
    // This person's own switch for the shared clipboard (shown once the host agreed to share it).
    Q_PROPERTY(bool clipboardAgreed READ clipboardAgreed NOTIFY changed)
    Q_PROPERTY(bool clipboardHere READ clipboardHere WRITE setClipboardHere NOTIFY changed)
    // The session's files either way (a FileTransferList).
    Q_PROPERTY(QObject *files READ files CONSTANT)

public:
    JoinDialog(QString initialText, AccessMode initialAccess, Services services, RecordCallback onRecord,
               QObject *parent = nullptr);
    ~JoinDialog() override;

    QCoro::Task<void> connect();
    void close() override;

    QString code() const { return m_code; }
    void setCode(const QString &code);
    AccessMode access() const { return m_access; }
    int accessIndex() const { return m_access == AccessMode::control ? 1 : 0; }
    void setAccessIndex(int index);
    QString formHint() const;
    bool started() const { return m_started; }
    QString screen() const;
    QString status() const;
    bool waiting() const { return !m_state.has_value(); }
    QString actionLabel() const;
    QString receipt() const { return m_receipt.value_or(QString()); }
    QString roadLabel() const { return m_roadLabel.value_or(QString()); }
    QString routeLine() const;
    QString error() const { return m_error.value_or(QString()); }
    bool controlling() const { return m_state == SessionState::controlling; }
    QObject *frames() const { return m_frames; }
    bool extendedInput() const { return controlling() && m_controller && m_controller->extendedInput(); }
    bool taps() const { return extendedInput() && m_controller->taps(); }
    bool typing() const { return m_typer.running(); }
    QString typingLine() const;
    QString clipboardLine() const;
    bool clipboardAgreed() const { return controlling() && m_controller && m_controller->clipboardAgreed(); }
    bool clipboardHere() const { return !m_controller || m_controller->clipboardSharedHere(); }
    void setClipboardHere(bool shared);
    FileTransferList *files() const { return m_files; }
    FrameFeed *feed() const { return m_frames; }
    std::optional<SessionState> sessionState() const { return m_state; }
    bool isClosed() const { return m_closed; }
    // The host answered the request (with any state): its invitation is used up.
    bool spent() const { return m_state.has_value(); }
    bool hasBridge() const { return m_bridge != nullptr; }

    // The screen's actions.
    Q_INVOKABLE void send();
    // Hands a command of the remote view to the host; only while control is granted.
    Q_INVOKABLE void sendInput(const QString &command);
    // Types the clipboard's text on the host (base commands only, so any host takes it).
    Q_INVOKABLE void sendClipboardText();
    Q_INVOKABLE void cancelTyping() { m_typer.cancel(); }

signals:
    void codeChanged();
    void typingChanged();

private:
    struct Attempt;
    QCoro::Task<void> _run(QPointer<JoinDialog> self, std::shared_ptr<Attempt> attempt);
    void cleanUp();
    void rebuild() { emit changed(); }

    Services m_services;
    RecordCallback m_onRecord;
    QString m_code;
    AccessMode m_access;
    bool m_started = false;
    bool m_starting = false;
    std::optional<QString> m_roadLabel;
    std::optional<SessionState> m_state;
    std::optional<QString> m_error;
    Owned<LanController> m_controller;
    FrameFeed *m_frames;
    SessionClipboard m_clipboard;
    FileTransferList *m_files;
    Owned<PairSession> m_pairing;
    std::optional<QString> m_progress;
    Owned<PeerBridge> m_bridge;
    std::optional<QString> m_receipt;
    bool m_closed = false;
    core::CancelSignal m_cancel;
    ClipboardTyper m_typer;
    std::optional<QString> m_typingNote;
};

} // namespace quelto::ui
