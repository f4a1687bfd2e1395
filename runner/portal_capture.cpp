/*
 * Answers capture requests from the newest screen frame, either as a whole JPEG or through the
 * stream encoder. Both paths take a newer frame if there is one, compare it with the current one
 * and swap the two, so that unchanged pictures cost no encoding. They share the current frame but
 * have an encoder each. A path that moves the shared state on therefore invalidates the other's
 * encoder, whose planes no longer match.
 */
#include "runner/portal_capture.h"

#include "runner/desktop_texts.h"

#include <algorithm>
#include <cstring>

using namespace std::chrono_literals;

namespace quelto::runner {

namespace {
constexpr int kTile = 64;
// More changed runs than this are encoded as one rectangle around them.
constexpr int kMaxRects = 64;
} // namespace

// Both frames must have the same size, since only the dimensions of `after` are used; the callers
// check that first. Neighbouring changed tiles of a row become one rectangle: if the tiles at 128
// and 192 differ and the one at 256 does not, the result is one rectangle at 128, 128 pixels wide.
QList<QRect> changedTiles(const PipeWireStream::Frame &before, const PipeWireStream::Frame &after)
{
    QList<QRect> rects;
    const int w = after.width, h = after.height;
    for (int top = 0; top < h; top += kTile) {
        const int rows = std::min(kTile, h - top);
        int runStart = -1;
        for (int left = 0; left <= w; left += kTile) {
            bool changed = false;
            if (left < w) {
                const size_t bytes = size_t(std::min(kTile, w - left)) * 4;
                // The first differing row settles the tile, so the rest of it is not compared.
                for (int y = top; y < top + rows && !changed; ++y)
                    changed = std::memcmp(before.pixels.data() + size_t(y) * size_t(before.stride) + size_t(left) * 4,
                                          after.pixels.data() + size_t(y) * size_t(after.stride) + size_t(left) * 4, bytes)
                        != 0;
            }
            if (changed && runStart < 0)
                runStart = left;
            if (!changed && runStart >= 0) {
                rects.append(QRect(runStart, top, std::min(left, w) - runStart, rows));
                runStart = -1;
            }
        }
    }
    if (rects.size() > kMaxRects) {
        QRect all;
        for (const QRect &r : rects)
            all |= r;
        rects = {all};
    }
    return rects;
}

PortalCapture::PortalCapture(std::unique_ptr<PipeWireStream> stream) : m_stream(std::move(stream)) {}

PortalCapture::~PortalCapture() = default;

// The frame goes straight into m_current without being encoded. As m_lastJpeg is still empty then,
// the first capture() encodes it in full even if nothing newer has come.
bool PortalCapture::waitForFirstFrame(std::chrono::milliseconds limit)
{
    return m_current.serial > 0 || (m_stream->takeNewer(0, m_current, limit) && !m_stream->ended());
}

CaptureWorker::Reply PortalCapture::capture(int edge)
{
    // The new frame goes into m_next, so that m_current remains for the comparison. The pixels
    // swapped out here and below are reused for later frames.
    const bool fresh = m_stream->takeNewer(m_current.serial, m_next, 0ms);
    // Checked even when a frame was just taken: the last picture of a source that is gone is not
    // sent.
    if (m_stream->ended())
        return {{}, kSourceEndedText};
    if (m_current.serial == 0 && !fresh)
        return {{}, kCaptureStoppedText};
    std::optional<QList<QRect>> changed;
    if (fresh) {
        const bool sameSize = m_next.width == m_current.width && m_next.height == m_current.height;
        // The comparison helps only if the last JPEG shows m_current. stream() clears it when it
        // moves m_current on, and the next capture here is then encoded in full.
        if (sameSize && !m_lastJpeg.isEmpty())
            changed = changedTiles(m_current, m_next);
        std::swap(m_current, m_next);
    }
    const bool unchanged = !fresh || (changed && changed->isEmpty());
    // The same picture at the same edge: the last JPEG is handed out again.
    if (unchanged && edge == m_lastEdge && !m_lastJpeg.isEmpty()) {
        ++m_counts.reused;
        return {m_lastJpeg, {}};
    }
    // Another edge is another picture; the encoder keeps the planes of the frame it saw last.
    if (changed && !changed->isEmpty())
        ++m_counts.partialGrabs;
    else
        ++m_counts.fullGrabs;
    const auto jpeg = m_encoder.encode(m_current.pixels.data(), m_current.width, m_current.height, m_current.stride, edge,
                                       changed && !changed->isEmpty() ? changed : std::nullopt);
    // What changed now is known to this path only: the stream's planes start afresh.
    m_streamEncoder.invalidate();
    if (!jpeg)
        return {{}, kEncodeFailedText};
    // Remembered only after a successful encode, as the pair that the reuse check above compares
    // with.
    m_lastEdge = edge;
    m_lastJpeg = *jpeg;
    return {*jpeg, {}};
}

CaptureWorker::StreamReply PortalCapture::stream(const StreamEncoder::Ask &ask)
{
    const bool fresh = m_stream->takeNewer(m_current.serial, m_next, 0ms);
    if (m_stream->ended())
        return {{}, kSourceEndedText};
    if (m_current.serial == 0 && !fresh)
        return {{}, kCaptureStoppedText};
    // None: unknown (the first buffer, another size), so every tile is compared.
    std::optional<QList<QRect>> changed = QList<QRect>();
    if (fresh) {
        const bool sameSize = m_next.width == m_current.width && m_next.height == m_current.height;
        changed = sameSize ? std::optional(changedTiles(m_current, m_next)) : std::nullopt;
        std::swap(m_current, m_next);
        // The base path's planes and last JPEG are behind this buffer now.
        m_lastJpeg.clear();
        m_encoder.invalidate();
    }
    const QSize source(m_current.width, m_current.height);
    // An unchanged source may still leave the encoder something to send for this request, so it is
    // asked before the encoding is skipped.
    if (changed && changed->isEmpty() && !m_streamEncoder.hasWork(source, ask)) {
        ++m_counts.reused;
        return {{StreamEncoder::pictureSize(source, ask.view, ask.edge), {}, true}, {}};
    }
    auto frame = m_streamEncoder.encode(m_current.pixels.data(), m_current.width, m_current.height, m_current.stride, ask,
                                        changed);
    if (!frame.ok)
        return {{}, kEncodeFailedText};
    return {std::move(frame), {}};
}

} // namespace quelto::runner
