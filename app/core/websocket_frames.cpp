/*
 * Reads and writes WebSocket frames in byte buffers and keeps no state between calls. The parser
 * leaves its buffer unchanged: while the status is incomplete a caller adds bytes and parses again
 * from the start, and once it is complete the caller skips the consumed bytes. Both writers take
 * their opening bytes from header(), whose length encoding must match what the parser reads.
 */
#include "core/websocket_frames.h"

#include <QtEndian>

namespace quelto::core {

namespace {

QByteArray header(quint8 opcode, qsizetype length, bool masked)
{
    QByteArray out;
    const char maskBit = masked ? char(0x80) : char(0);
    out.append(char(0x80 | opcode));
    // Lengths up to 125 sit in the second byte itself; 126 and 127 there announce a 16-bit or
    // 64-bit big-endian length. A masked payload of 300 bytes gives FE 01 2C after the first byte.
    if (length < 126) {
        out.append(char(maskBit | char(length)));
    } else if (length <= 0xFFFF) {
        out.append(char(maskBit | 126));
        uchar bytes[2];
        qToBigEndian<quint16>(quint16(length), bytes);
        out.append(reinterpret_cast<const char *>(bytes), 2);
    } else {
        out.append(char(maskBit | 127));
        uchar bytes[8];
        qToBigEndian<quint64>(quint64(length), bytes);
        out.append(reinterpret_cast<const char *>(bytes), 8);
    }
    return out;
}

} // namespace

WebSocketFrame parseWebSocketFrame(const QByteArray &buffer, qint64 maxPayload, bool fromClient)
{
    WebSocketFrame frame;
    const auto *b = reinterpret_cast<const uchar *>(buffer.constData());
    const qsizetype n = buffer.size();
    if (n < 2)
        return frame;
    // These two fields are filled even if the frame turns out incomplete or invalid, so callers
    // must go by the status.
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
    // Clients must mask and servers must not; reserved bits must be clear; messages are bounded;
    // control frames are whole and at most 125 bytes, as the protocol has them.
    const bool control = frame.opcode & 0x8;
    // Tested before waiting for the payload, so an oversized frame is refused from its header
    // alone. The bound also keeps the later casts of length to qsizetype in range; maxPayload must
    // not be negative, as it is compared unsigned.
    if (masked != fromClient || (b[0] & 0x70) || length > quint64(maxPayload) || (control && (!frame.fin || length > 125))) {
        frame.status = WebSocketFrame::Status::invalid;
        return frame;
    }
    const qsizetype maskBytes = masked ? 4 : 0;
    if (n < offset + maskBytes + qsizetype(length))
        return frame;
    const uchar *in = b + offset + maskBytes;
    if (masked) {
        const uchar *mask = b + offset;
        frame.payload = QByteArray(qsizetype(length), Qt::Uninitialized);
        char *out = frame.payload.data();
        for (qsizetype i = 0; i < qsizetype(length); ++i)
            out[i] = char(in[i] ^ mask[i % 4]);
    } else {
        frame.payload = QByteArray(reinterpret_cast<const char *>(in), qsizetype(length));
    }
    frame.consumed = offset + maskBytes + qsizetype(length);
    frame.status = WebSocketFrame::Status::complete;
    return frame;
}

QByteArray webSocketFrameHeader(quint8 opcode, qsizetype length)
{
    return header(opcode, length, false);
}

QByteArray maskedWebSocketFrame(quint8 opcode, const QByteArray &payload, quint32 key)
{
    QByteArray frame = header(opcode, payload.size(), true);
    uchar mask[4];
    // The key is sent in big-endian order and the same bytes mask the payload: with key
    // 0x01020304, payload bytes 0 and 4 are both combined with 01.
    qToBigEndian<quint32>(key, mask);
    frame.append(reinterpret_cast<const char *>(mask), 4);
    const qsizetype start = frame.size();
    frame.resize(start + payload.size());
    char *out = frame.data() + start;
    const char *in = payload.constData();
    for (qsizetype i = 0; i < payload.size(); ++i)
        out[i] = char(in[i] ^ char(mask[i & 3]));
    return frame;
}

} // namespace quelto::core
