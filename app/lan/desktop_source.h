#pragma once

#include "protocol/session.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

namespace quelto {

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
    // The sharing is over: everything the guest's input holds pressed is let go and the display
    // is given back, at once and in order behind every input already handed over. The source is
    // the one owner of what is pressed on the host; the host calls this on every way a session
    // ends, before anything of it is torn down, and nothing here waits.
    virtual void endSharing() = 0;
};

} // namespace quelto
