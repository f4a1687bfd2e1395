#pragma once

#include <QAbstractSocket>

namespace quelto::core {

// Session traffic is mostly small writes that the other side acts on at once (input lines,
// pings, frame requests, relayed messages). With Nagle's algorithm each waits for the
// acknowledgement of the one before, a whole round trip on a slow link. Call it once the socket
// is connected (Qt keeps no option for a socket that has no descriptor yet).
inline void sendWithoutDelay(QAbstractSocket *socket)
{
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

} // namespace quelto::core
