#pragma once

#include <QRect>
#include <QSize>

namespace quelto::runner {

inline constexpr QSize kPreferredContent{1051, 740};
inline constexpr QSize kMinimumWindow{380, 450};

// The window's content size on a screen whose visible area is `available`: at most 1051 × 740,
// and 30 × 50 smaller than the visible area, even when that is below the minimum size.
inline QSize contentSize(const QRect &available)
{
    return {std::min(kPreferredContent.width(), available.width() - 30),
            std::min(kPreferredContent.height(), available.height() - 50)};
}

} // namespace quelto::runner
