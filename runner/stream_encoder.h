#pragma once

#include "runner/frame_encoder.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QRect>
#include <QSize>
#include <optional>
#include <vector>

namespace quelto::runner {

// Turns captured BGRX frames into the streaming extension's frames: the picture at the size the
// guest shows (never above the frame edge nor the screen's own pixels), and of it only the 16×16
// tiles that differ from what was sent last, joined into rectangles, each sent as one solid
// colour or one JPEG. Tiles sent below the sharp quality come again sharp once they have been
// still for a while and the link has room.
class StreamEncoder {
public:
    static constexpr int kTile = 16;
    // More rectangles than this in one frame are joined further (each JPEG carries its tables).
    static constexpr int kMaxRects = 48;

    struct Ask {
        QSize view;
        int edge = 2560;
        int quality = 85;
        bool full = false;
        bool refine = false;
        int refineQuality = 85;
        int refineAfterMs = 300;
    };
    struct Result {
        QSize picture;
        QByteArray tiles;  // empty: nothing to send
        bool ok = true;    // false: encoding failed, or even the lowest quality exceeds the limit
    };

    StreamEncoder();
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder &) = delete;
    StreamEncoder &operator=(const StreamEncoder &) = delete;

    // The picture's size for a screen of `source` pixels: the largest of its shape within the
    // view and within the edge, never above the source.
    static QSize pictureSize(QSize source, QSize view, int edge);

    // Whether a frame with no changed pixels still has something to send for `ask` (a new size,
    // a full picture asked for, tiles to sharpen): without, an unchanged screen is not read.
    bool hasWork(QSize source, const Ask &ask) const;

    // `changed`: what differs (in frame pixels) from the frame last given; none means unknown.
    Result encode(const uchar *bgrx, int width, int height, int stride, const Ask &ask,
                  const std::optional<QList<QRect>> &changed);

    // The next frame is encoded whole (someone else consumed the changes in between).
    void invalidate();
    // Gives back every buffer (the sharing ended).
    void clear();

private:
    std::vector<bool> changedTiles(const FrameEncoder::Planes &planes, const std::optional<QList<QRect>> &hint,
                                   QSize source) const;
    QList<QRect> rectangles(const std::vector<bool> &mask) const;
    // Copies tile (tx, ty) of every plane.
    void copyTile(const FrameEncoder::Planes &from, FrameEncoder::Planes &to, int tx, int ty) const;
    // Appends the rectangles at `quality`; false when a JPEG could not be made.
    bool append(QByteArray &payload, const FrameEncoder::Planes &planes, const QList<QRect> &rects, int quality);
    qint64 now() const { return m_clock.elapsed(); }

    FrameEncoder m_planes;          // the picture now, kept up to date from the changed parts
    FrameEncoder::Planes m_sent;    // the picture as last sent
    QSize m_picture;
    QSize m_source;
    bool m_valid = false;
    int m_columns = 0, m_rows = 0;  // tiles
    std::vector<uint8_t> m_quality;  // per tile: the quality it was last sent at
    std::vector<qint64> m_changedAt; // per tile: when it last changed
    QElapsedTimer m_clock;
    PlaneCompressor m_compressor;
};

} // namespace quelto::runner
