#pragma once

#include <QByteArrayView>

namespace quelto::core {

// Scans a JPEG from the network may have. A picture needs one (baseline) or about ten
// (progressive); every further scan costs a pass over all of it, so a frame of many small scans
// could take a core for a minute while the picture stays dark.
inline constexpr int kMaxJpegScans = 32;

// The scans of a JPEG, counted up to one past kMaxJpegScans by walking its markers, so that bytes
// inside a segment (a comment, a table) never count as a scan.
int jpegScanCount(QByteArrayView jpeg);

} // namespace quelto::core
