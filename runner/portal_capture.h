#pragma once

#include "runner/capture_worker.h"
#include "runner/frame_encoder.h"
#include "runner/pipewire_stream.h"

#include <QList>
#include <QObject>
#include <QRect>
#include <memory>

namespace quelto::runner {

// The rectangles in which two frames of the same size differ, found by comparing tiles, as
// runs of changed tiles along each band of rows.
QList<QRect> changedTiles(const PipeWireStream::Frame &before, const PipeWireStream::Frame &after);

// Captures of the portal's stream, on the worker thread: the newest buffer, of which only the
// tiles that differ from the last encoded frame are converted and scaled again; no new buffer
// (or no changed tile) at the same edge answers with the previous JPEG.
class PortalCapture : public QObject {
public:
    explicit PortalCapture(std::unique_ptr<PipeWireStream> stream);
    ~PortalCapture() override;

    CaptureWorker::Reply capture(int edge);
    // The streaming extension's frame from the newest buffer.
    CaptureWorker::StreamReply stream(const StreamEncoder::Ask &ask);
    // Waits for the stream's first picture; false when none came within `limit` or the
    // stream ended.
    bool waitForFirstFrame(std::chrono::milliseconds limit);
    // The sharing is over: a wait for a picture under way on the worker returns at once. Called
    // from the thread that owns the worker.
    void interrupt() { m_stream->interrupt(); }
    CaptureWorker::Counts counts() const { return m_counts; }

private:
    std::unique_ptr<PipeWireStream> m_stream;
    PipeWireStream::Frame m_current;  // the last frame given to the encoder
    PipeWireStream::Frame m_next;
    int m_lastEdge = 0;
    QByteArray m_lastJpeg;
    FrameEncoder m_encoder;
    StreamEncoder m_streamEncoder;
    CaptureWorker::Counts m_counts;
};

} // namespace quelto::runner
