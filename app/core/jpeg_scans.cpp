#include "core/jpeg_scans.h"

namespace quelto::core {

int jpegScanCount(QByteArrayView jpeg)
{
    // Walks the markers as a decoder does: segment lengths skip headers, comments and tables (a
    // comment may hold any bytes, FF DA included), and entropy-coded data ends at the first 0xFF
    // that is neither stuffing (FF 00) nor a restart marker.
    const auto *bytes = reinterpret_cast<const unsigned char *>(jpeg.data());
    const qsizetype size = jpeg.size();
    int count = 0;
    qsizetype at = 0;
    while (at + 1 < size && count <= kMaxJpegScans) {
        if (bytes[at] != 0xFF) {
            ++at;
            continue;
        }
        const unsigned char marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill bytes before a marker
            ++at;
            continue;
        }
        // Markers without a segment: start and end of image, restarts, TEM, stuffing.
        if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (at + 3 >= size)
            break;
        const qsizetype length = (qsizetype(bytes[at + 2]) << 8) | bytes[at + 3];
        if (length < 2)
            break;
        at += 2 + length;
        if (marker != 0xDA)
            continue;
        ++count;
        // The scan's data: up to the next marker that is not stuffing or a restart.
        while (at + 1 < size) {
            if (bytes[at] == 0xFF && bytes[at + 1] != 0x00 && !(bytes[at + 1] >= 0xD0 && bytes[at + 1] <= 0xD7))
                break;
            ++at;
        }
    }
    return count;
}

} // namespace quelto::core
