#pragma once

#include <QtGlobal>
#include <deque>
#include <optional>

namespace quelto {

// How much of a file may be on the way at once. The picture and the input share the connection
// with the file, and whatever the file has queued at the link's bottleneck delays them: the
// window grows while the acknowledgements' round trip stays within a few milliseconds of the
// smallest one seen lately, and shrinks as it rises above that, so the file takes what the
// link has left without building a queue in front of a click or a frame.
class SendWindow {
public:
    static constexpr qint64 kBlock = 16 * 1024;
    static constexpr qint64 kMinimum = 2 * kBlock;
    static constexpr qint64 kInitial = 4 * kBlock;
    static constexpr qint64 kMaximum = 8 * 1024 * 1024;
    // The queueing delay the file may add, in microseconds.
    static constexpr qint64 kTargetUs = 8000;
    // The smallest round trip is the smallest of this long.
    static constexpr qint64 kBaseSpanUs = 10'000'000;

    // Whether `bytes` more may go now (always when nothing is on the way).
    bool allows(qint64 bytes) const { return m_sent == m_acked || m_sent - m_acked + bytes <= m_window; }
    void sent(qint64 bytes, qint64 nowUs);
    // The next `bytes` of what was sent have arrived.
    void acked(qint64 bytes, qint64 nowUs);
    // Bytes that were sent but will never be acknowledged (the transfer ended).
    void forget(qint64 bytes);

    qint64 inFlight() const { return m_sent - m_acked; }
    qint64 window() const { return m_window; }
    // The smallest round trip of late and the last one, in microseconds (0 before any).
    qint64 baseRttUs() const;
    qint64 lastRttUs() const { return m_lastRtt; }

private:
    void sample(qint64 rttUs, qint64 ackedBytes, qint64 nowUs);

    struct Mark {
        qint64 end;   // the offset just past a block
        qint64 when;  // when it went
    };
    std::deque<Mark> m_marks;
    qint64 m_sent = 0;
    qint64 m_acked = 0;
    qint64 m_window = kInitial;
    qint64 m_lastRtt = 0;
    qint64 m_lastCut = 0;
    // The smallest round trip of each second, the newest last.
    struct Minimum {
        qint64 second;
        qint64 rtt;
    };
    std::deque<Minimum> m_minima;
};

} // namespace quelto
