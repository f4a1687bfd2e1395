#include "lan/desktop_transfer.h"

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
        const DesktopInput input = DesktopInput::parse(line.mid(6), m_session->request().extendedInput());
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

} // namespace quelto
