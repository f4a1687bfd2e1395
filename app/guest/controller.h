#pragma once

#include "core/async.h"
#include "lan/invitation.h"
#include "lan/verified_channel.h"
#include "parts/clipboard/clipboard_sync.h"
#include "parts/desktop/stream_picture.h"
#include "parts/files/file_transfers.h"
#include "parts/input/input_pacer.h"
#include "protocol/session.h"
#include "session/agreement.h"
#include "session/frames.h"
#include "session/timings.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace quelto {

inline const QString kGuestScreenFailureText = QStringLiteral("共享端无法读取屏幕，请机主检查录屏权限。");
inline const QString kGuestInputFailureText = QStringLiteral("共享端的系统拒绝了键鼠操作。");

// The guest's side of one session: sends the token and request, follows the host's states,
// pulls frames one at a time and sends input once control was granted.
class LanController : public QObject {
    Q_OBJECT
public:
    static QCoro::Task<std::unique_ptr<LanController>> connect(LanInvitation invitation, AccessMode access,
                                                               core::CancelSignal cancel, SessionTimings timings = {});
    // Tries every invitation at once and keeps the first that verifies; none when all fail
    // or the caller cancels.
    static QCoro::Task<std::unique_ptr<LanController>> firstReachable(QList<LanInvitation> invitations, AccessMode access,
                                                                      core::CancelSignal cancel,
                                                                      SessionTimings timings = {});
    ~LanController() override;

    // The stream of states: the next one, or none once the stream has ended. The first call
    // starts the pings and the reading. Errors end the stream.
    QCoro::Task<std::optional<SessionState>> nextState();

    // Sent within the input budget (see InputPacer); what exceeds it waits, in order.
    void sendInput(const DesktopInput &input);
    // Whether more input can join now without making keys and typed text wait longer.
    bool inputReady() const { return m_pacer.onlyPointerWaits(); }
    void close();

    const std::optional<QString> &failure() const { return m_failure; }
    std::optional<SessionState> state() const { return m_state; }
    bool isClosed() const { return m_isClosed; }
    // The host confirmed the input extension: the extension's commands may be sent. Known before
    // the first frame.
    bool extendedInput() const { return m_extendedInput; }
    // The host confirmed the key-tap extension: "tap M" may go.
    bool taps() const { return m_taps; }
    // The host confirmed the unchanged-screen extension: it may answer "frame?" with "same".
    bool sameFrames() const { return m_sameFrames; }
    // The host confirmed the streaming extension: it pushes changed regions of a picture the
    // size of the view, and every picture goes to `onPicture` instead of `onFrame`.
    bool streaming() const { return m_streaming; }
    // The size the view shows the picture in, in device pixels; the host encodes for it. Sent at
    // once and whenever it changes, at most a few times a second while a window is resized.
    void setViewSize(QSize size);
    // This machine's clipboard, shared with a host that agrees (not owned). Set before the states
    // are read.
    void setClipboard(SharedClipboard *clipboard) { m_clipboard = clipboard; }
    // The host agreed to share the clipboard; whether its switch lets text go both ways now.
    bool clipboardAgreed() const { return m_clipboardAgreed; }
    bool clipboardShared() const { return m_clipboardAgreed && m_clipboardOn && m_guestClipboardOn; }
    // The host's switch, as it last said.
    bool clipboardOnAtHost() const { return m_clipboardOn; }
    // This person's own switch: off, nothing copied here goes to the host and nothing of the
    // host's is taken, whatever the host's switch says.
    bool clipboardSharedHere() const { return m_guestClipboardOn; }
    void setClipboardSharedHere(bool shared);
    // Where files the host sends are saved (the person's downloads unless set). Set before the
    // states are read.
    void setFileFolder(const QString &folder) { m_fileFolder = folder; }
    // The files of this session, once the host agreed to transfer them.
    FileTransfers *files() const { return m_files.get(); }
    std::function<void(const DesktopFrame &)> onFrame;
    // The host agreed to transfer files.
    std::function<void()> onFilesAgreed;
    // The host agreed to share the clipboard, or turned its switch.
    std::function<void()> onClipboardChanged;
    std::function<void(const QImage &)> onPicture;
    // How long the first view size may take before the host is told the largest picture.
    static constexpr int kFirstViewGraceMs = 300;
    // Changes of the view size go out at most this often.
    static constexpr int kViewIntervalMs = 200;

private:
    LanController(std::unique_ptr<VerifiedChannel> channel, SessionRequest request, SessionTimings timings);
    static std::unique_ptr<LanController> _submit(std::unique_ptr<VerifiedChannel> channel, const LanInvitation &invitation,
                                                  AccessMode access, SessionTimings timings);
    static QCoro::Task<void> _attempt(LanInvitation invitation, AccessMode access, SessionTimings timings,
                                      core::Completion<LanController *> result, core::CancelSignal stop,
                                      std::shared_ptr<int> running);
    QCoro::Task<std::optional<SessionState>> readState();
    // Reads, checks and draws one pushed frame, then acknowledges it.
    QCoro::Task<void> readStreamFrame(std::shared_ptr<FrameReader> reader, StreamHeader header);
    void sendView();
    void finish();
    // An extension the host confirmed: its part starts.
    void agree(Extension extension);
    // The host's clipboard switch; false for any other line.
    bool clipboardLine(const QString &text);

    // Shared with the read in flight, which may outlive the controller by one turn of the loop.
    std::shared_ptr<VerifiedChannel> m_channel;
    SessionRequest m_request;
    GuestAgreement m_agreement{m_request};
    SessionTimings m_timings;
    std::shared_ptr<FrameReader> m_reader;
    InputPacer m_pacer;
    QTimer m_pingTimer;
    QTimer m_silenceTimer;
    bool m_silent = false;
    bool m_isClosed = false;
    bool m_started = false;
    bool m_ended = false;
    bool m_desktopStarted = false;
    bool m_hasFrame = false;
    // The last screen image as it came (its base64 line) and as decoded from it.
    QByteArray m_lastImageLine;
    std::optional<DesktopFrame> m_lastFrame;
    bool m_extendedInput = false;
    bool m_taps = false;
    bool m_sameFrames = false;
    bool m_streaming = false;
    qint64 m_lastSeq = 0;     // the newest frame drawn (and acknowledged)
    qint64 m_hostAcked = 0;   // the newest acknowledgement the host said it had read
    // Shared with the frame being drawn on the pool, which may outlive the session by a moment.
    std::shared_ptr<StreamPicture> m_picture = std::make_shared<StreamPicture>();
    std::optional<QSize> m_viewSize;
    std::optional<QSize> m_sentView;
    QTimer m_viewTimer;
    std::optional<SessionState> m_state;
    std::optional<QString> m_failure;
    QPointer<SharedClipboard> m_clipboard;
    bool m_clipboardAgreed = false;
    bool m_clipboardOn = true;
    bool m_guestClipboardOn = true;
    std::unique_ptr<ClipboardSync> m_clipboardSync;
    QString m_fileFolder;
    std::unique_ptr<FileTransfers> m_files;
};

} // namespace quelto
