#pragma once

#include <QByteArrayView>

namespace quelto::core {

// Scans a JPEG from the network may have. A picture needs one (baseline) or about ten
// (progressive); every further scan costs a pass over all of it, so a frame of many small scans
// could take a core for a minute while the picture stays dark.
inline constexpr int kMaxJpegScans = 32;

// The start-of-scan markers of a JPEG, counted up to one past kMaxJpegScans (entropy-coded data
// cannot contain one: a 0xFF byte there is always followed by 0x00 or a restart marker).
int jpegScanCount(QByteArrayView jpeg);

} // namespace quelto::core
