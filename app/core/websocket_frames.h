#pragma once

#include <QByteArray>

namespace quelto::core {

// WebSocket framing as both ends of the pairing service's connections speak it: the app's
// client and the service itself.

// One frame, as far as the bytes so far say.
struct WebSocketFrame {
    enum class Status {
        incomplete,
        complete,
        // Masked when it must not be or the other way round, reserved bits set, larger than
        // allowed, or a control frame that is fragmented or longer than 125 bytes: the
        // connection must end.
        invalid,
    };
    Status status = Status::incomplete;
    bool fin = false;
    quint8 opcode = 0;
    QByteArray payload;     // unmasked
    qsizetype consumed = 0; // bytes of the frame, header included
};

// Reads the frame at the start of `buffer`; `maxPayload` bounds a frame's payload. A client's
// frames (`fromClient`) must be masked, a server's must not be.
WebSocketFrame parseWebSocketFrame(const QByteArray &buffer, qint64 maxPayload, bool fromClient);

// The header of an unmasked frame (a server's), FIN set.
QByteArray webSocketFrameHeader(quint8 opcode, qsizetype length);

// A whole frame of a client, FIN set, masked with `key`.
QByteArray maskedWebSocketFrame(quint8 opcode, const QByteArray &payload, quint32 key);

} // namespace quelto::core
