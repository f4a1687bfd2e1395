// libFuzzer target for the pairing service's parsers of what clients send from the internet:
// the HTTP upgrade request, a stream of WebSocket frames with fragments, the client address a
// proxy names, and trusted-proxy entries. The first byte picks the parser. Parsers may refuse;
// they must never crash, read out of bounds, or claim more bytes than they were given.
#include "pairing-service/client_address.h"
#include "pairing-service/upgrade_request.h"
#include "core/websocket_frames.h"

#include <QRegularExpression>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace quelto::pairing;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void upgrade(const QByteArray &bytes)
{
    const UpgradeRequest request = parseUpgradeRequest(bytes);
    check(request.consumed >= 0 && request.consumed <= bytes.size());
    if (request.status == UpgradeRequest::Status::upgrade) {
        check(request.consumed > 0 && request.consumed <= kMaxRequestBytes);
        static const QRegularExpression room(QStringLiteral("^[0-9a-f]{32}$"));
        check(room.match(QString::fromLatin1(request.room)).hasMatch());
        check(request.accept.size() == 28);
        forwardedClient(request.realIp, request.forwardedFor);
    }
}

// Frames one after another, as a connection reads them, fragments put together.
void frames(QByteArray bytes)
{
    constexpr qint64 kLimit = 4096;
    QByteArray message;
    int fragmentOpcode = 0;
    for (;;) {
        const quelto::core::WebSocketFrame frame = quelto::core::parseWebSocketFrame(bytes, kLimit, true);
        if (frame.status != quelto::core::WebSocketFrame::Status::complete)
            return;
        check(frame.consumed > 0 && frame.consumed <= bytes.size());
        check(frame.payload.size() <= kLimit);
        check(!(frame.opcode & 0x8) || (frame.fin && frame.payload.size() <= 125));
        bytes.remove(0, frame.consumed);
        if (frame.opcode == 0x0 && fragmentOpcode != 0) {
            if (message.size() + frame.payload.size() > kLimit)
                return;
            message += frame.payload;
            if (frame.fin)
                fragmentOpcode = 0, message.clear();
        } else if ((frame.opcode == 0x1 || frame.opcode == 0x2) && !frame.fin) {
            fragmentOpcode = frame.opcode;
            message = frame.payload;
        }
        const QByteArray header = quelto::core::webSocketFrameHeader(frame.opcode, frame.payload.size());
        check(header.size() == 2 || header.size() == 4 || header.size() == 10);
    }
}

void address(const QByteArray &bytes)
{
    const qsizetype newline = bytes.indexOf('\n');
    const auto client = newline < 0 ? forwardedClient(bytes, {}) : forwardedClient(bytes.left(newline), bytes.mid(newline + 1));
    TrustedProxies proxies;
    if (proxies.add(QString::fromLatin1(bytes.left(newline < 0 ? bytes.size() : newline))) && client)
        proxies.contains(*client);
    if (client)
        clientKey(*client);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        upgrade(bytes);
        break;
    case 1:
        frames(bytes);
        break;
    case 2:
        address(bytes);
        break;
    }
    return 0;
}
