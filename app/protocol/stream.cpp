/*
 * Writes and reads the text lines and the binary payload of the streaming extension. Regions are
 * packed back to back by appendTile and announced by a StreamHeader line. That line has to be
 * parsed first, because it gives the payload's byte count and the picture size that parseTiles
 * checks against. View and ack lines go the other way. One strict helper splits the numbers of all
 * these lines, and each parser then applies its own ranges.
 */
#include "protocol/stream.h"

#include "core/errors.h"
#include "core/text.h"
#include "protocol/session.h"

#include <QtEndian>

namespace quelto {

namespace {

// The blank-separated numbers after `prefix`, exactly `count` of them and nothing else (no
// doubled or trailing blank).
std::optional<QList<qint64>> numbers(QByteArrayView line, QByteArrayView prefix, int count, int digits)
{
    if (!line.startsWith(prefix))
        return std::nullopt;
    QList<qint64> values;
    QByteArrayView rest = line.sliced(prefix.size());
    for (int i = 0; i < count; ++i) {
        const qsizetype blank = rest.indexOf(' ');
        const bool last = i == count - 1;
        // Only the last number may have no blank after it. With a count of 2, "10" fails at the
        // first number and "10 20 30" at the second.
        if (last != (blank < 0))
            return std::nullopt;
        const auto value = core::lineDecimal(last ? rest : rest.first(blank), digits);
        if (!value)
            return std::nullopt;
        values.append(*value);
        if (!last)
            rest = rest.sliced(blank + 1);
    }
    return values;
}

} // namespace

std::optional<StreamHeader> StreamHeader::parse(QByteArrayView line)
{
    // Tested apart from numbers() so that a line of another kind gives none, while a "frame" line
    // with bad numbers throws.
    if (!line.startsWith("frame "))
        return std::nullopt;
    const auto values = numbers(line, "frame ", 5, 16);
    if (!values)
        throw FormatError("Invalid desktop stream frame");
    StreamHeader header;
    header.seq = (*values)[0];
    header.acked = (*values)[1];
    const qint64 width = (*values)[2], height = (*values)[3];
    // The range is checked on the 64-bit values, before the casts to int could cut them.
    if (width < 1 || height < 1 || width > kFrameEdgeLarge || height > kFrameEdgeLarge)
        throw FormatError("Unsupported desktop frame dimensions");
    header.picture = QSize(int(width), int(height));
    if ((*values)[4] > kMaxStreamFrameBytes)
        throw FormatError("Invalid desktop JPEG");
    header.bytes = qsizetype((*values)[4]);
    return header;
}

QString StreamHeader::encode() const
{
    return QStringLiteral("frame %1 %2 %3 %4 %5").arg(seq).arg(acked).arg(picture.width()).arg(picture.height()).arg(bytes);
}

// Nothing is checked here: the position and size must fit in 16 bits, or the casts cut them. A
// solid region adds 16 bytes, 13 of header and 3 of colour.
void appendTile(QByteArray &payload, TileKind kind, const QRect &rect, QByteArrayView data)
{
    uchar header[kStreamTileHeaderBytes];
    qToBigEndian(quint16(rect.x()), header);
    qToBigEndian(quint16(rect.y()), header + 2);
    qToBigEndian(quint16(rect.width()), header + 4);
    qToBigEndian(quint16(rect.height()), header + 6);
    header[8] = uchar(kind);
    qToBigEndian(quint32(data.size()), header + 9);
    payload.append(reinterpret_cast<const char *>(header), kStreamTileHeaderBytes);
    payload.append(data);
}

// An edge of 1440 or less gets 786432 bytes, a larger one 1572864.
qsizetype streamFrameLimit(int frameEdge)
{
    return frameEdge <= kFrameEdgeSmall ? kMaxJpegBytesSmallEdge : kMaxStreamFrameBytes;
}

// One bad region throws away the whole frame, and an empty payload gives an empty list. The tiles
// point into the payload without keeping it alive, so it must outlive them unchanged.
QList<StreamTile> parseTiles(const QByteArray &payload, const QSize &picture)
{
    QList<StreamTile> tiles;
    const QRect bounds(QPoint(0, 0), picture);
    // For a 2560 by 1440 picture this is 7372800 pixels: two full repaints pass, and one more
    // pixel fails.
    const qint64 coverageLimit = qint64(kMaxStreamCoverage) * picture.width() * picture.height();
    qint64 coverage = 0;
    const auto *bytes = reinterpret_cast<const uchar *>(payload.constData());
    qsizetype at = 0;
    while (at < payload.size()) {
        // A whole header must remain before its 13 bytes are read.
        if (tiles.size() >= kMaxStreamTiles || payload.size() - at < kStreamTileHeaderBytes)
            throw FormatError("Invalid desktop JPEG");
        const QRect rect(qFromBigEndian<quint16>(bytes + at), qFromBigEndian<quint16>(bytes + at + 2),
                         qFromBigEndian<quint16>(bytes + at + 4), qFromBigEndian<quint16>(bytes + at + 6));
        const uchar kind = bytes[at + 8];
        const quint32 length = qFromBigEndian<quint32>(bytes + at + 9);
        at += kStreamTileHeaderBytes;
        if (rect.isEmpty() || !bounds.contains(rect))
            throw FormatError("Unsupported desktop frame dimensions");
        coverage += qint64(rect.width()) * rect.height();
        if (coverage > coverageLimit)
            throw FormatError("Unsupported desktop frame dimensions");
        // Compared as unsigned 64-bit, so a length near 4 GiB cannot turn negative and slip past.
        if (length > quint64(payload.size() - at))
            throw FormatError("Invalid desktop JPEG");
        // A solid region needs exactly 3 bytes; anything else must be of the jpeg kind with at
        // least 12.
        if (kind == uchar(TileKind::solid) ? length != 3 : kind != uchar(TileKind::jpeg) || length < 12)
            throw FormatError("Invalid desktop JPEG");
        // Shares the payload: a region is read where it lies.
        tiles.append({TileKind(kind), rect, QByteArray::fromRawData(payload.constData() + at, qsizetype(length))});
        at += qsizetype(length);
    }
    return tiles;
}

QString viewLine(const QSize &size)
{
    return QStringLiteral("view %1 %2").arg(size.width()).arg(size.height());
}

QString ackLine(qint64 seq)
{
    return QStringLiteral("ack %1").arg(seq);
}

// Unlike a bad frame header, a malformed or out-of-range view line gives none, not an error.
std::optional<QSize> parseViewLine(QByteArrayView line)
{
    const auto values = numbers(line, "view ", 2, 5);
    if (!values || (*values)[0] < 1 || (*values)[1] < 1 || (*values)[0] > kMaxStreamViewEdge
        || (*values)[1] > kMaxStreamViewEdge)
        return std::nullopt;
    return QSize(int((*values)[0]), int((*values)[1]));
}

// Frames are numbered from 1, so "ack 0" acknowledges nothing and gives none.
std::optional<qint64> parseAckLine(QByteArrayView line)
{
    const auto values = numbers(line, "ack ", 1, 16);
    if (!values || (*values)[0] < 1)
        return std::nullopt;
    return (*values)[0];
}

} // namespace quelto
