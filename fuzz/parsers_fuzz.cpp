// libFuzzer target for every parser of outside input: the first byte picks the parser, the rest
// is the input. A parser may refuse (throw one of App's errors) but must never crash.
#include "core/errors.h"
#include "lan/invitation.h"
#include "p2p/direct_invite.h"
#include "p2p/ticket.h"
#include "pairing/pair_invite.h"
#include "parts/files/file_store.h"
#include "parts/desktop/stream_picture.h"
#include "protocol/files.h"
#include "protocol/session.h"
#include "protocol/stream.h"

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>

using namespace quelto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QString text = QString::fromUtf8(bytes);
    try {
        switch (data[0] % 14) {
        case 0:
            SessionRequest::decode(text);
            break;
        case 1:
            DesktopFrame::fromJpeg(bytes);
            break;
        case 2:
            DesktopInput::parse(text);
            break;
        case 3:
            LanInvitation::parse(text);
            break;
        case 4:
            PairInvite::parse(text, serviceAddress("https://relay.example"));
            break;
        case 5:
            DirectInvite::parse(text);
            break;
        case 6:
            PeerOffer::parse(text);
            break;
        case 7:
            PeerOffer(LanInvitation::loopback(1, QString(64, u'a'), QString(32, u'b')), "v=0").readReceipt(text);
            break;
        case 8:
            serviceAddress(text);
            break;
        case 9:
            StreamHeader::parse(bytes);
            break;
        case 10: {
            // A streamed frame's regions drawn on a small picture, decoded JPEGs included.
            StreamPicture picture;
            picture.apply(QSize(64, 48), bytes);
            break;
        }
        case 11:
            parseViewLine(bytes);
            parseAckLine(bytes);
            break;
        case 12:
            FileLine::parse(bytes);
            break;
        case 13:
            // A file name from the other side, as it would be saved.
            if (safeFileName(text).isEmpty() || safeFileName(text).contains(u'/'))
                __builtin_trap();
            break;
        }
    } catch (const Error &) {
    }
    return 0;
}
