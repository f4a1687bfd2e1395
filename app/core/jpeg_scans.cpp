#include "core/jpeg_scans.h"

#include <string_view>

namespace quelto::core {

int jpegScanCount(QByteArrayView jpeg)
{
    // The standard library's search runs on memchr: a megabyte takes a tenth of what Qt's
    // general search for a short pattern takes.
    const std::string_view bytes(jpeg.data(), size_t(jpeg.size()));
    constexpr std::string_view marker("\xFF\xDA", 2);
    int count = 0;
    for (size_t at = bytes.find(marker); at != std::string_view::npos && count <= kMaxJpegScans;
         at = bytes.find(marker, at + 2))
        ++count;
    return count;
}

} // namespace quelto::core
