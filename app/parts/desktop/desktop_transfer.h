#pragma once

#include "parts/desktop/desktop_source.h"
#include "session/host_session.h"
#include "session/socket_stream.h"
#include "session/timings.h"

#include "core/async.h"
#include "protocol/stream.h"

#include <QElapsedTimer>
#include <deque>
#include <memory>
#include <optional>

namespace quelto {

inline const QString kScreenFailureText = QStringLiteral("无法读取主显示器。请检查录屏权限，并确认桌面已解锁。");
inline const QString kSizeFailureText = QStringLiteral("画面超出对方支持的尺寸或大小。");
inline const QString kInputFailureText = QStringLiteral("系统拒绝了键鼠操作，请检查辅助功能权限或改用只读。");

// Answers an approved guest's frame requests with paced captures and applies its input.
class DesktopTransfer {
public:
    DesktopTransfer(DesktopSource &desktop, std::shared_ptr<HostSession> session, std::shared_ptr<SocketStream> socket,
                    SessionTimings timings = {});

    // True to go on reading, false to end the session.
    QCoro::Task<bool> handle(QString line);

    // The guest offered the streaming extension and the display can serve it: the host confirms
    // it, and from approval on pushes frames (`push`) instead of answering "frame?".
    bool streaming() const { return m_session->request().streaming() && m_desktop.streams(); }
    // Sends frames as the screen changes, paced by the guest's acknowledgements, until the
    // session ends; false when it ended the session itself (a failure line went out, or the
    // display broke the request's limits). Keeps the transfer alive while it runs.
    static QCoro::Task<bool> push(std::shared_ptr<DesktopTransfer> transfer);
    // Wakes a waiting push (the session ended).
    void stop();

    // What the push measured and chose, for tests and benchmarks.
    struct StreamStats {
        qint64 sent = 0;        // frames
        qint64 acked = 0;
        qint64 bytes = 0;       // payload bytes sent
        int quality = 0;        // JPEG quality of the newest frame
        int scalePercent = 100; // of the guest's view, for the newest frame
        int inFlight = 0;       // frames not yet acknowledged
        int mostInFlight = 0;
        qint64 minRttMs = -1;
    };
    const StreamStats &streamStats() const { return m_stats; }

    // The Chinese text of the failure that ended the session, for the host's dialog.
    const std::optional<QString> &failure() const { return m_failure; }
    // A failure line went out: it is the session's last line, whichever flow wrote it.
    bool failed() const { return m_failure.has_value(); }

    // Streaming's own clocks and steps. Production uses the defaults; tests may change them.
    struct StreamTuning {
        int window = 2;                 // frames unacknowledged at once (the guest allows kStreamWindow)
        core::Millis frameInterval{33};  // from one frame's start to the next: 30 a second at most
        core::Millis pollInterval{33};   // an unchanged screen is looked at again after this
        qint64 minBudgetBytes = 32 * 1024;  // bytes in flight always allowed beside one frame
        core::Millis targetDelay{100};   // queueing the link may add before quality steps down
        core::Millis refineAfter{300};   // a region still this long comes again sharp
        core::Millis fullInterval{200};  // whole pictures a guest asks for: at most one per this
        QList<int> qualities{40, 55, 70, 85};  // the ladder; the last is also the sharp one
        QList<int> scales{100, 75, 50};        // percent of the view, below the lowest quality
    };
    void setStreamTuning(StreamTuning tuning) { m_tuning = std::move(tuning); }

private:
    QCoro::Task<bool> _push();
    // One frame of the push: whether one went out (false: nothing changed); none when it ended
    // the session.
    QCoro::Task<std::optional<bool>> _pushFrame();
    bool _handleStreamLine(const QString &line);
    void _acknowledged(qint64 seq);
    void _wake();
    QCoro::Task<void> _waitForWake(std::optional<core::Millis> limit);
    QCoro::Task<bool> _sendImage();
    QCoro::Task<bool> _fail(QString line, QString text);

    DesktopSource &m_desktop;
    std::shared_ptr<HostSession> m_session;
    std::shared_ptr<SocketStream> m_socket;
    SessionTimings m_timings;
    QElapsedTimer m_frameClock;
    QElapsedTimer m_inputWindow;
    int m_inputCount = 0;
    bool m_streaming = false;
    // The JPEG of the last image line sent, kept when the guest agreed to "same".
    QByteArray m_lastImage;
    std::optional<QString> m_failure;

    // Streaming state.
    StreamTuning m_tuning;
    std::optional<QSize> m_view;  // the guest's view, in device pixels, as it last said
    std::optional<QSize> m_shownView;  // the view the pictures are made for now
    bool m_needFull = true;
    QElapsedTimer m_fullClock;  // since the last whole picture was asked of the display
    bool m_stopped = false;
    bool m_firstFrameRequest = true;  // the guest's first "frame?" came before it knew of the push
    core::CancelSignal m_wake;
    qint64 m_seq = 0;      // the newest frame sent
    qint64 m_ackedSeq = 0; // the newest acknowledgement read
    struct Sent {
        qint64 seq;
        qint64 bytes;
        QElapsedTimer clock;
    };
    std::deque<Sent> m_sent;  // frames not yet acknowledged
    qint64 m_bytesInFlight = 0;
    int m_qualityStep = -1;   // index into the ladder; -1 until the first frame
    int m_scaleStep = 0;      // index into the scales
    int m_goodAcks = 0;
    QElapsedTimer m_lastStep;
    // Delivery: bytes acknowledged and when, over about the last second.
    std::deque<std::pair<qint64, qint64>> m_delivered;  // (time ms, bytes)
    std::deque<std::pair<qint64, qint64>> m_rtts;       // (time ms, round trip ms), the last 10 s
    QElapsedTimer m_streamClock;
    StreamStats m_stats;
};

} // namespace quelto
