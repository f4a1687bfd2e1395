#include "runner/area_scaler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using quelto::runner::AreaScaler;

namespace {

// The mean of the source area under output (x, y), each sample weighed by the part covered.
double exactMean(const std::vector<uint8_t> &plane, int sw, int sh, int w, int h, int x, int y)
{
    const double sx = double(sw) / w, sy = double(sh) / h;
    double sum = 0;
    for (int v = int(y * sy); v < std::min(sh, int(std::ceil((y + 1) * sy))); ++v) {
        const double wy = std::min((y + 1) * sy, v + 1.0) - std::max(y * sy, double(v));
        for (int u = int(x * sx); u < std::min(sw, int(std::ceil((x + 1) * sx))); ++u)
            sum += wy * (std::min((x + 1) * sx, u + 1.0) - std::max(x * sx, double(u))) * plane[size_t(v * sw + u)];
    }
    return sum / (sx * sy);
}

} // namespace

TEST(AreaScaler, EveryOutputIsTheMeanOfTheAreaItCovers)
{
    struct Case {
        int sw, sh, w, h;
    } cases[] = {{18, 10, 16, 9}, {20, 12, 10, 6}, {31, 17, 7, 5}, {16, 16, 16, 16}, {9, 7, 8, 7},
                 // periods of nine samples to eight outputs, and 2:1 both ways, beyond one SIMD step
                 {99, 27, 88, 24}, {70, 38, 35, 19}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h);
        std::vector<uint8_t> source(size_t(c.sw * c.sh));
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = uint8_t((i * 97 + i / 7 * 31) % 256);
        AreaScaler scaler;
        scaler.configure(c.sw, c.sh, c.w, c.h);
        std::vector<uint8_t> out(size_t(c.w * c.h), 0);
        scaler.scale(source.data(), c.sw, out.data(), c.w, {0, 0, c.sw, c.sh});
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                EXPECT_NEAR(out[size_t(y * c.w + x)], exactMean(source, c.sw, c.sh, c.w, c.h, x, y), 0.51) << x << "," << y;

        // A changed sample reaches exactly the outputs again that a full pass would change.
        std::vector<uint8_t> full = out;
        source[size_t((c.sh / 2) * c.sw + c.sw / 2)] ^= 0xFF;
        scaler.scale(source.data(), c.sw, out.data(), c.w, {c.sw / 2, c.sh / 2, 1, 1});
        scaler.scale(source.data(), c.sw, full.data(), c.w, {0, 0, c.sw, c.sh});
        EXPECT_EQ(out, full);
    }
}
