#pragma once

#include <QRect>
#include <QtGlobal>
#include <optional>

struct _XDisplay;

namespace quelto::runner {

// The prepared capture target: the primary output of the X screen (or the whole root window
// when no primary output is set), in root-window pixels.
struct CaptureTarget {
    quint32 id = 0;
    QRect bounds;
    bool operator==(const CaptureTarget &) const = default;
};

// Opens a connection whose protocol errors are recorded (see `lastXError`) rather than fatal,
// and whose loss sets `*lost` instead of ending the program.
_XDisplay *openDisplay(const char *name, bool *lost);

// The last protocol error that arrived on this thread; requests that may fail reset it first.
int &lastXError();

std::optional<CaptureTarget> primaryTarget(_XDisplay *display);

} // namespace quelto::runner
