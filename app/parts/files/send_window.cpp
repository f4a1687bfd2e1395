#include "parts/files/send_window.h"

#include <algorithm>

namespace quelto {

void SendWindow::sent(qint64 bytes, qint64 nowUs)
{
    m_sent += bytes;
    m_marks.push_back({m_sent, nowUs});
}

void SendWindow::acked(qint64 bytes, qint64 nowUs)
{
    const bool full = inFlight() * 2 >= m_window;
    m_acked = std::min(m_sent, m_acked + bytes);
    std::optional<qint64> when;
    while (!m_marks.empty() && m_marks.front().end <= m_acked) {
        when = m_marks.front().when;
        m_marks.pop_front();
    }
    // A window that was not used says nothing about whether a larger one would fit.
    if (when && full)
        sample(nowUs - *when, bytes, nowUs);
    else if (when)
        m_lastRtt = nowUs - *when;
}

void SendWindow::forget(qint64 bytes)
{
    // Counted as arrived, without a round trip to learn from: either way they are off the link.
    m_acked = std::min(m_sent, m_acked + bytes);
    while (!m_marks.empty() && m_marks.front().end <= m_acked)
        m_marks.pop_front();
}

qint64 SendWindow::baseRttUs() const
{
    qint64 base = 0;
    for (const auto &minimum : m_minima)
        base = base == 0 ? minimum.rtt : std::min(base, minimum.rtt);
    return base;
}

void SendWindow::sample(qint64 rttUs, qint64 ackedBytes, qint64 nowUs)
{
    m_lastRtt = rttUs;
    const qint64 second = nowUs / 1'000'000;
    if (m_minima.empty() || m_minima.back().second != second)
        m_minima.push_back({second, rttUs});
    else
        m_minima.back().rtt = std::min(m_minima.back().rtt, rttUs);
    while (!m_minima.empty() && (second - m_minima.front().second) * 1'000'000 > kBaseSpanUs)
        m_minima.pop_front();
    const qint64 queueing = rttUs - baseRttUs();
    if (queueing > 4 * kTargetUs) {
        // Far over: something else needs the link now. Halve, once per round trip.
        if (nowUs - m_lastCut >= rttUs) {
            m_window = std::max(kMinimum, m_window / 2);
            m_lastCut = nowUs;
        }
        return;
    }
    // Towards the target: about one block per round trip at most, up or down in proportion.
    const double offTarget = std::clamp(double(kTargetUs - queueing) / double(kTargetUs), -2.0, 1.0);
    const double change = offTarget * double(ackedBytes) * double(kBlock) / double(m_window);
    m_window = std::clamp<qint64>(m_window + qint64(change), kMinimum, kMaximum);
}

} // namespace quelto
