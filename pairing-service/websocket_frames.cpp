/*
 * Parses one client frame from the start of a byte buffer and builds the headers for frames sent
 * back. The parser keeps nothing between calls: an incomplete frame is read again from its first
 * byte, and `consumed` is set only on a complete one, marking where the next begins.
 */
#include "pairing-service/websocket_frames.h"

#include <QtEndian>

namespace quelto::pairing {

ClientFrame parseClientFrame(const QByteArray &buffer, qint64 maxPayload)
{
    ClientFrame frame;
    const auto *b = reinterpret_cast<const uchar *>(buffer.constData());
    const qsizetype n = buffer.size();
    if (n < 2)
        return frame;
    frame.fin = b[0] & 0x80;
    frame.opcode = b[0] & 0x0F;
    const bool masked = b[1] & 0x80;
    quint64 length = b[1] & 0x7F;
    qsizetype offset = 2;
    if (length == 126) {
        if (n < 4)
            return frame;
        length = qFromBigEndian<quint16>(b + 2);
        offset = 4;
    } else if (length == 127) {
        if (n < 10)
            return frame;
        length = qFromBigEndian<quint64>(b + 2);
        offset = 10;
    }
    // Clients must mask; reserved bits must be clear; messages are bounded; control frames are
    // whole and at most 125 bytes, as the protocol has them.
    const bool control = frame.opcode & 0x8;
    // Judged before the payload is awaited, so an oversized length is refused from the header
    // alone and never reaches the signed casts below.
    if (!masked || (b[0] & 0x70) || length > quint64(maxPayload) || (control && (!frame.fin || length > 125))) {
        frame.status = ClientFrame::Status::invalid;
        return frame;
    }
    // The 4 mask bytes follow the length: a 200-byte payload has offset 4, so 208 bytes must be
    // there.
    if (n < offset + 4 + qsizetype(length))
        return frame;
    const uchar *mask = b + offset;
    frame.payload = QByteArray(qsizetype(length), Qt::Uninitialized);
    char *out = frame.payload.data();
    const uchar *in = b + offset + 4;
    for (qsizetype i = 0; i < qsizetype(length); ++i)
        out[i] = char(in[i] ^ mask[i % 4]);
    frame.consumed = offset + 4 + qsizetype(length);
    frame.status = ClientFrame::Status::complete;
    return frame;
}

// Takes the shortest length form that fits; `length` must not be negative. Opcode 1 with 300 bytes
// gives 0x81, 126, 0x01, 0x2C.
QByteArray serviceFrameHeader(quint8 opcode, qsizetype length)
{
    QByteArray header;
    header.append(char(0x80 | opcode));
    if (length < 126) {
        header.append(char(length));
    } else if (length <= 0xFFFF) {
        header.append(char(126));
        uchar bytes[2];
        qToBigEndian<quint16>(quint16(length), bytes);
        header.append(reinterpret_cast<const char *>(bytes), 2);
    } else {
        header.append(char(127));
        uchar bytes[8];
        qToBigEndian<quint64>(quint64(length), bytes);
        header.append(reinterpret_cast<const char *>(bytes), 8);
    }
    return header;
}

} // namespace quelto::pairing
