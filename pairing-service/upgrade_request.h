#pragma once

#include <QByteArray>

namespace quelto::pairing {

// The client's opening HTTP request, as far as the bytes so far say.
struct UpgradeRequest {
    enum class Status {
        incomplete,        // no blank line yet
        upgrade,           // a WebSocket upgrade to a room
        badRequest,        // not HTTP, or not a WebSocket upgrade
        notFound,          // not a room's path
        tooLarge,          // the head passed the size limit without ending
    };
    Status status = Status::incomplete;
    qsizetype consumed = 0;      // bytes of the request head, blank line included
    bool host = false;           // /v1/host/ROOM, else /v1/join/ROOM
    QByteArray room;             // 32 lowercase hex digits
    QByteArray accept;           // Sec-WebSocket-Accept for the answer
    QByteArray authorization;
    // Set by a proxy in front; only believed from a trusted one.
    QByteArray realIp;
    QByteArray forwardedFor;
};

// The longest request head taken.
constexpr qsizetype kMaxRequestBytes = 8192;

UpgradeRequest parseUpgradeRequest(const QByteArray &buffer);

} // namespace quelto::pairing
