#include "parts/desktop/desktop_transfer.h"

#include "core/async.h"

namespace quelto {

DesktopTransfer::DesktopTransfer(DesktopSource &desktop, std::shared_ptr<HostSession> session,
                                 std::shared_ptr<SocketStream> socket, SessionTimings timings)
    : m_desktop(desktop), m_session(std::move(session)), m_socket(std::move(socket)), m_timings(timings)
{
    m_frameClock.start();
    m_inputWindow.start();
}

QCoro::Task<bool> DesktopTransfer::handle(QString line)
{
    if (failed())
        co_return false;
    if (streaming() && m_session->isActive()) {
        // The guest writes its first "frame?" on "desktop/1", before it reads the confirmation:
        // the push answers it. Any other is a base request the extension does not take.
        if (line == QLatin1String("frame?"))
            co_return std::exchange(m_firstFrameRequest, false);
        if (line.startsWith(QLatin1String("view ")) || line.startsWith(QLatin1String("ack ")))
            co_return _handleStreamLine(line);
    }
    if (line == QLatin1String("frame?") && m_session->isActive())
        co_return co_await _sendImage();

    if (line.startsWith(QLatin1String("input ")) && m_streaming && m_session->state() == SessionState::controlling) {
        if (m_inputWindow.elapsed() >= m_timings.inputWindow.count()) {
            m_inputWindow.restart();
            m_inputCount = 0;
        }
        if (++m_inputCount > m_timings.inputsPerWindow)
            co_return false;
        // The extension's commands only once this host has confirmed it (it does so exactly when
        // the guest offered it and control was granted).
        const DesktopInput input = DesktopInput::parse(line.mid(6), m_session->request().extendedInput(),
                                                        m_session->request().taps());
        try {
            co_await core::withTimeout(m_desktop.input(input), m_timings.inputLimit, TimeoutError("Input timed out"));
            co_return true;
        } catch (const std::exception &) {
        }
        co_return co_await _fail(QStringLiteral("input-unavailable"), kInputFailureText);
    }
    co_return false;
}

QCoro::Task<bool> DesktopTransfer::_sendImage()
{
    const qint64 since = m_frameClock.elapsed();
    if (since < m_timings.framePacing.count())
        co_await core::delay(core::Millis(m_timings.framePacing.count() - since));
    if (!m_session->isActive() || failed())
        co_return false;
    m_frameClock.restart();

    std::optional<DesktopFrame> frame;
    try {
        QByteArray jpeg = co_await core::withTimeout(m_desktop.capture(m_session->request().frameEdge()),
                                                     m_timings.captureLimit, TimeoutError("Capture timed out"));
        frame = DesktopFrame::fromJpeg(std::move(jpeg));
    } catch (const std::exception &) {
    }
    if (!frame)
        co_return co_await _fail(QStringLiteral("screen-unavailable"), kScreenFailureText);
    // Input handled while this frame was captured may have failed the session meanwhile.
    if (!m_session->isActive() || failed())
        co_return false;

    const int edge = m_session->request().frameEdge();
    if (frame->width() > edge || frame->height() > edge
        || (edge == kFrameEdgeSmall && frame->jpeg().size() > kMaxJpegBytesSmallEdge))
        co_return co_await _fail(QStringLiteral("screen-unavailable"), kSizeFailureText);

    // A guest that agreed gets a screen unchanged since the last image as one short line
    // instead of that image again (the capture returns the very same bytes then).
    if (m_session->request().sameFrames() && m_streaming && frame->jpeg() == m_lastImage) {
        m_socket->writeln(kSameFrameLine);
    } else {
        m_socket->writeln(encodeDesktopFrame(*frame));
        if (m_session->request().sameFrames())
            m_lastImage = frame->jpeg();
    }
    // Input is read while the image is still going out: the guest may answer it as soon as it
    // has it, so the image counts as sent once it is on the connection.
    m_streaming = true;
    co_await core::withTimeout(m_socket->flushed(), m_timings.imageFlushLimit, TimeoutError("Image not flushed"));
    co_return true;
}

QCoro::Task<bool> DesktopTransfer::_fail(QString line, QString text)
{
    // One failure line at most: the first one ends the session.
    if (m_session->isActive() && !failed()) {
        m_failure = text;
        m_socket->writeln(line);
        co_await core::withTimeout(m_socket->flushed(), m_timings.failureFlushLimit,
                                   TimeoutError("Failure line not flushed"));
    }
    co_return false;
}

bool DesktopTransfer::_handleStreamLine(const QString &line)
{
    const QByteArray bytes = line.toLatin1();
    if (const auto view = parseViewLine(bytes)) {
        m_view = *view;
        // A new view, or the same one asked for again: the whole picture at that size.
        m_needFull = true;
        _wake();
        return true;
    }
    if (const auto seq = parseAckLine(bytes)) {
        // Acknowledgements come one per frame, in order, and only for frames sent.
        if (*seq != m_ackedSeq + 1 || *seq > m_seq || m_sent.empty())
            return false;
        _acknowledged(*seq);
        _wake();
        return true;
    }
    return false;
}

void DesktopTransfer::_acknowledged(qint64 seq)
{
    const Sent sent = std::move(m_sent.front());
    m_sent.pop_front();
    m_ackedSeq = seq;
    m_bytesInFlight -= sent.bytes;
    const qint64 now = m_streamClock.elapsed();
    const qint64 rtt = sent.clock.elapsed();
    m_delivered.emplace_back(now, sent.bytes);
    while (!m_delivered.empty() && m_delivered.front().first < now - 1000)
        m_delivered.pop_front();
    m_rtts.emplace_back(now, rtt);
    while (m_rtts.size() > 1 && m_rtts.front().first < now - 10000)
        m_rtts.pop_front();
    qint64 minRtt = rtt;
    for (const auto &[when, sample] : m_rtts)
        minRtt = std::min(minRtt, sample);
    m_stats.acked = seq;
    m_stats.inFlight = int(m_sent.size());
    m_stats.minRttMs = minRtt;

    // What this frame waited beyond the path's own round trip: its bytes queueing on the link.
    // Frames that keep the link's queue long step the quality down (smaller frames); a run of
    // frames that crossed at once steps it up again.
    const qint64 queueing = rtt - minRtt;
    const int top = int(m_tuning.qualities.size()) - 1;
    // Below the lowest quality the picture itself gets smaller (the guest fills its view with
    // it), and on the way back up it grows to the view's size before the quality climbs.
    const int smallest = int(m_tuning.scales.size()) - 1;
    if (queueing > 2 * m_tuning.targetDelay.count()) {
        m_goodAcks = 0;
        if (m_lastStep.elapsed() >= 250 && (m_qualityStep > 0 || m_scaleStep < smallest)) {
            if (m_qualityStep > 0)
                --m_qualityStep;
            else
                ++m_scaleStep;
            m_lastStep.restart();
        }
    } else if (queueing < m_tuning.targetDelay.count() / 2) {
        if (++m_goodAcks >= 8 && (m_scaleStep > 0 || m_qualityStep < top) && m_lastStep.elapsed() >= 500) {
            if (m_scaleStep > 0)
                --m_scaleStep;
            else
                ++m_qualityStep;
            m_goodAcks = 0;
            m_lastStep.restart();
        }
    } else {
        m_goodAcks = 0;
    }
}

void DesktopTransfer::_wake()
{
    std::exchange(m_wake, core::CancelSignal()).complete();
}

void DesktopTransfer::stop()
{
    m_stopped = true;
    _wake();
}

QCoro::Task<void> DesktopTransfer::_waitForWake(std::optional<core::Millis> limit)
{
    core::Race race;
    race.on(m_wake, 0);
    if (limit)
        race.within(*limit);
    co_await race;
}

QCoro::Task<bool> DesktopTransfer::push(std::shared_ptr<DesktopTransfer> transfer)
{
    co_return co_await transfer->_push();
}

QCoro::Task<bool> DesktopTransfer::_push()
{
    m_streamClock.start();
    m_lastStep.start();
    if (m_qualityStep < 0)
        m_qualityStep = int(m_tuning.qualities.size()) - 1;
    core::Millis gap(0);
    const auto over = [this] { return m_stopped || failed() || !m_session->isActive() || m_socket->isClosed(); };
    while (!over()) {
        if (!m_view) {
            co_await _waitForWake(std::nullopt);
            continue;
        }
        // The link's share: a few frames, and while one is out, no more bytes than about a
        // tenth of a second of what it has been delivering.
        qint64 delivered = 0;
        for (const auto &[when, bytes] : m_delivered)
            delivered += bytes;
        const qint64 budget = std::max(m_tuning.minBudgetBytes, delivered * 150 / 1000);
        if (int(m_sent.size()) >= m_tuning.window || (!m_sent.empty() && m_bytesInFlight >= budget)) {
            co_await _waitForWake(std::nullopt);
            continue;
        }
        const qint64 since = m_frameClock.elapsed();
        if (since < gap.count()) {
            co_await _waitForWake(core::Millis(gap.count() - since));
            continue;
        }
        // The guest's acknowledgements say what it read; the socket says what it still owes.
        // A guest that acknowledges without reading is caught here, not by the window.
        if (!m_socket->hasRoom()) {
            try {
                co_await m_socket->room();
            } catch (const SocketError &) {
                co_return true;
            }
            continue;
        }
        m_frameClock.restart();
        const std::optional<bool> sent = co_await _pushFrame();
        if (!sent)
            co_return false;
        // A frame sent: the next one no sooner than the rate allows; nothing changed: look again
        // shortly, unless the guest asks for something first.
        gap = *sent ? m_tuning.frameInterval : m_tuning.pollInterval;
    }
    co_return true;
}

QCoro::Task<std::optional<bool>> DesktopTransfer::_pushFrame()
{
    const int edge = m_session->request().frameEdge();
    StreamAsk ask;
    // A guest may ask for the whole picture (a new size is one too) as often as it likes; it
    // gets one per interval, at the newest size it asked for, and changes meanwhile. Taken when
    // asked of the display: a view that comes while this capture runs asks for the next one.
    const bool fullDue = !m_fullClock.isValid() || m_fullClock.elapsed() >= m_tuning.fullInterval.count();
    ask.full = m_needFull && fullDue;
    if (ask.full) {
        m_needFull = false;
        m_fullClock.start();
        m_shownView = m_view;
    }
    const int scale = m_tuning.scales[m_scaleStep];
    const QSize view = m_shownView.value_or(*m_view);
    ask.view = QSize(std::max(1, view.width() * scale / 100), std::max(1, view.height() * scale / 100));
    ask.frameEdge = edge;
    ask.quality = m_tuning.qualities[m_qualityStep];
    // Only when the link is idle do still regions come again sharper.
    ask.refine = m_sent.empty();
    ask.refineQuality = m_tuning.qualities.last();
    ask.refineAfterMs = int(m_tuning.refineAfter.count());
    std::optional<StreamUpdate> update;
    try {
        update = co_await core::withTimeout(m_desktop.stream(ask), m_timings.captureLimit, TimeoutError("Capture timed out"));
    } catch (const std::exception &) {
    }
    if (m_stopped || !m_session->isActive() || failed() || m_socket->isClosed())
        co_return true;
    if (!update) {
        co_await _fail(QStringLiteral("screen-unavailable"), kScreenFailureText);
        co_return std::nullopt;
    }
    const qsizetype limit = streamFrameLimit(edge);
    if (update->picture.isEmpty() || update->picture.width() > edge || update->picture.height() > edge
        || update->tiles.size() > limit) {
        co_await _fail(QStringLiteral("screen-unavailable"), kSizeFailureText);
        co_return std::nullopt;
    }
    if (update->tiles.isEmpty()) {
        m_needFull = m_needFull || ask.full;
        co_return false;
    }
    StreamHeader header;
    header.seq = ++m_seq;
    header.acked = m_ackedSeq;
    header.picture = update->picture;
    header.bytes = update->tiles.size();
    m_socket->writeln(header.encode());
    m_socket->write(update->tiles);
    Sent sent{header.seq, header.bytes, {}};
    sent.clock.start();
    m_sent.push_back(std::move(sent));
    m_bytesInFlight += header.bytes;
    m_streaming = true;
    m_stats.sent = m_seq;
    m_stats.bytes += header.bytes;
    m_stats.quality = ask.quality;
    m_stats.scalePercent = scale;
    m_stats.inFlight = int(m_sent.size());
    m_stats.mostInFlight = std::max(m_stats.mostInFlight, m_stats.inFlight);
    co_return true;
}

} // namespace quelto
