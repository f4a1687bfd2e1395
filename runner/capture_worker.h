#pragma once

#include "runner/frame_encoder.h"
#include "runner/stream_encoder.h"
#include "runner/x_display.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

struct _XDisplay;
struct _XImage;

namespace quelto::runner {

// Captures the prepared target on its own X connection, into a reused shared-memory image, and
// encodes it. With the Damage extension it reads only what changed since the last capture, and
// answers an unchanged screen with the previous JPEG.
class CaptureWorker : public QObject {
public:
    struct Reply {
        QByteArray jpeg;  // empty when `error` says why
        QString error;
    };
    // What captures cost, for tests and benchmarks.
    struct Counts {
        int fullGrabs = 0;
        int partialGrabs = 0;  // captures that read only damaged rectangles
        int reused = 0;        // captures answered with the previous JPEG
    };

    explicit CaptureWorker(QByteArray displayName);
    ~CaptureWorker() override;

    Reply capture(const CaptureTarget &target, int edge);
    struct StreamReply {
        StreamEncoder::Result frame;
        QString error;  // set when nothing could be read or encoded
    };
    // The changed regions of the picture for the streaming extension; an unchanged screen is
    // not read at all.
    StreamReply stream(const CaptureTarget &target, const StreamEncoder::Ask &ask);
    // A new prepare: the next capture is a real one.
    void reset();
    // The sharing ended: the frame's shared memory and the encoder's planes go back to the
    // system (they come again with the next capture).
    void rest();
    Counts counts() const { return m_counts; }

private:
    struct Segment;
    bool connect();
    void startDamage();
    std::optional<QList<QRect>> takeDamage(const CaptureTarget &target);
    bool grabAll(const CaptureTarget &target);
    bool grabParts(const CaptureTarget &target, const QList<QRect> &parts);
    bool grab(const CaptureTarget &target, const std::optional<QList<QRect>> &parts);
    // Takes what changed and reads it into the kept frame; false when nothing could be read.
    // `unchanged` says whether it may stop at an unchanged screen.
    bool refresh(const CaptureTarget &target, std::optional<QList<QRect>> &changed,
                 const std::function<bool(const std::optional<QList<QRect>> &)> &unchanged);
    bool createShmImage(int width, int height);
    std::unique_ptr<Segment> attachSegment(size_t bytes);
    void detach(std::unique_ptr<Segment> &segment);
    void releaseImage();
    void forgetLostConnection();

    QByteArray m_displayName;
    _XDisplay *m_x = nullptr;
    std::shared_ptr<bool> m_lost = std::make_shared<bool>(false);
    bool m_useShm = false;
    _XImage *m_image = nullptr;
    // Shared memory attached to the server: the frame's own, and one as large for damaged parts.
    std::unique_ptr<Segment> m_shm;
    std::unique_ptr<Segment> m_scratch;
    // Damage on the root window (0 without the extension) and the region its reports land in.
    unsigned long m_damage = 0;
    unsigned long m_region = 0;
    int m_damageEvent = 0;
    // The frame in `m_image`, and the reply made from it.
    bool m_frameValid = false;
    CaptureTarget m_frameTarget;
    int m_lastEdge = 0;
    QByteArray m_lastJpeg;
    FrameEncoder m_encoder;
    StreamEncoder m_stream;
    Counts m_counts;
};

} // namespace quelto::runner
