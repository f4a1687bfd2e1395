#pragma once

#include <QByteArray>

namespace quelto::pairing {

// One frame from a client, as far as the bytes so far say.
struct ClientFrame {
    enum class Status {
        incomplete,
        complete,
        // Unmasked, reserved bits set, larger than allowed, or a control frame that is
        // fragmented or longer than 125 bytes: the connection must end.
        invalid,
    };
    Status status = Status::incomplete;
    bool fin = false;
    quint8 opcode = 0;
    QByteArray payload;     // unmasked
    qsizetype consumed = 0; // bytes of the frame, header included
};

// Reads the frame at the start of `buffer`; `maxPayload` bounds a frame's payload.
ClientFrame parseClientFrame(const QByteArray &buffer, qint64 maxPayload);

// The header of an unmasked frame from the service, FIN set.
QByteArray serviceFrameHeader(quint8 opcode, qsizetype length);

} // namespace quelto::pairing
