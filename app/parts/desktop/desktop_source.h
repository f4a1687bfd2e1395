#pragma once

#include "protocol/session.h"

#include "core/errors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QSize>

namespace quelto {

// What a streaming host asks of its display for the next frame.
struct StreamAsk {
    QSize view;         // the box the guest shows, in device pixels
    int frameEdge = 0;  // the request's frame edge: never above it
    int quality = 80;   // JPEG quality of changed regions
    bool full = false;  // the whole picture, whatever changed
    bool refine = false;  // still regions sent at a lower quality may come again sharper
    int refineQuality = 90;
    int refineAfterMs = 300;  // how long a region must have been still to be sharpened
};

// The display's answer: the picture's size and the regions that changed since the last
// answer (the extension's tile payload), none when nothing changed.
struct StreamUpdate {
    QSize picture;
    QByteArray tiles;
};

// The host's access to its display. Implementations must outlive the host that uses them.
class DesktopSource {
public:
    virtual ~DesktopSource() = default;
    // Fails when the display or the permissions are not available.
    virtual QCoro::Task<void> prepare(AccessMode access) = 0;
    // The bytes of one JPEG of the main display, longest edge at most `frameEdge`.
    virtual QCoro::Task<QByteArray> capture(int frameEdge) = 0;
    // Fails when the event was not posted.
    virtual QCoro::Task<void> input(DesktopInput input) = 0;
    // Whether `stream` is served: only then does the host confirm the streaming extension.
    virtual bool streams() const { return false; }
    // The changed regions of the picture sized to `ask.view`, relative to the last answer.
    virtual QCoro::Task<StreamUpdate> stream(StreamAsk)
    {
        throw StateError("This display does not stream");
        co_return StreamUpdate();
    }
    // The sharing is over: everything the guest's input holds pressed is let go and the display
    // is given back, at once and in order behind every input already handed over. The source is
    // the one owner of what is pressed on the host; the host calls this on every way a session
    // ends, before anything of it is torn down, and nothing here waits.
    virtual void endSharing() = 0;
};

} // namespace quelto
