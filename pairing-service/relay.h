#pragma once

#include <QByteArray>
#include <QObject>

namespace quelto::pairing {

// One end of a pairing as the other end sees it: a client's WebSocket connection here, or the
// link to the instance of the cluster where the other client is.
class Relay : public QObject {
public:
    using QObject::QObject;

    // A message of the other end, to deliver.
    virtual void sendMessage(bool binary, const QByteArray &payload) = 0;
    // Whether so much waits to go out that the other end must stop reading.
    virtual bool backlogged() const = 0;
    // What held the other end's reading back has drained: read on.
    virtual void pump() = 0;
    // The other end's client is reading what we hold for it: it is there.
    virtual void heard() = 0;
    // The other end has left: deliver what is queued, then end.
    virtual void finish() = 0;
};

} // namespace quelto::pairing
