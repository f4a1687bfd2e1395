#pragma once

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>
#include <optional>

namespace quelto {

// The streaming extension: a guest that speaks it offers "stream":1 in a request for frames; a
// host that speaks it confirms with this line, the last of the confirmations after "desktop/1".
// From then on the host pushes changed regions of a picture sized to the guest's view, paced by
// the guest's acknowledgements, instead of answering "frame?".
inline constexpr int kStreamExtensionVersion = 1;
inline const QString kStreamAgreementLine = QStringLiteral("stream/1");

// Frames a host may have sent beyond the newest acknowledgement it had read. A guest cuts off a
// host that goes further.
inline constexpr int kStreamWindow = 4;
// The largest payload of one frame: the base protocol's largest JPEG.
inline constexpr qsizetype kMaxStreamFrameBytes = 1572864;
// The largest payload for a request's frame edge: the base protocol's budget for that edge.
qsizetype streamFrameLimit(int frameEdge);
// The regions of one frame cover at most this many times the picture's area: what changed, and
// the still parts sent again sharper over it. Drawing more would cost the guest without showing
// anything new.
inline constexpr int kMaxStreamCoverage = 2;
// The most regions one frame may carry.
inline constexpr int kMaxStreamTiles = 4096;
// x, y, width, height (16 bits each), kind (8 bits), data length (32 bits); big-endian.
inline constexpr int kStreamTileHeaderBytes = 13;
// The guest's view is at most this large on either side (the host never encodes above the
// request's frame edge anyway).
inline constexpr int kMaxStreamViewEdge = 16384;

enum class TileKind : uint8_t {
    jpeg = 1,   // a baseline JPEG of exactly the region's size
    solid = 2,  // three bytes: red, green, blue
};

struct StreamTile {
    TileKind kind;
    QRect rect;
    QByteArray data;  // shares the payload's storage
};

// "frame SEQ ACKED WIDTH HEIGHT BYTES": frame number SEQ (1, 2, … in order), the newest
// acknowledgement the host had read when it sent it, the picture's size, and the number of
// payload bytes that follow the line's newline.
struct StreamHeader {
    qint64 seq = 0;
    qint64 acked = 0;
    QSize picture;
    qsizetype bytes = 0;

    // Nothing when the line is not a frame header; a format error when it is one out of bounds.
    static std::optional<StreamHeader> parse(QByteArrayView line);
    QString encode() const;
};

// Appends one region to a frame's payload.
void appendTile(QByteArray &payload, TileKind kind, const QRect &rect, QByteArrayView data);
// The regions of a payload for a picture of `picture` size. A format error for a region outside
// the picture or empty, an unknown kind, a solid region whose data is not three bytes, a JPEG
// region under 12 bytes, more than kMaxStreamTiles regions, regions that together cover more
// than kMaxStreamCoverage pictures, or bytes that do not add up.
QList<StreamTile> parseTiles(const QByteArray &payload, const QSize &picture);

// The guest's lines: "view W H" (the size it shows, in device pixels), "ack SEQ".
QString viewLine(const QSize &size);
QString ackLine(qint64 seq);
std::optional<QSize> parseViewLine(QByteArrayView line);
std::optional<qint64> parseAckLine(QByteArrayView line);

} // namespace quelto
