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

TEST(AreaScaler, HalvingIsTheRoundedMeanOfEachBlockWhereverThePictureIsCut)
{
    // 37×23 pixels: odd both ways; SIMD rows and plain remainders both in play.
    const int w = 37, h = 23, ow = 19, oh = 12;
    std::vector<uint8_t> source(size_t(w) * h * 4);
    uint32_t seed = 7;
    for (auto &b : source)
        b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    std::vector<uint8_t> whole(size_t(ow) * oh * 4);
    quelto::runner::halvePixels(source.data(), w * 4, w, h, whole.data(), ow * 4);
    const auto at = [&](int x, int y, int c) { return int(source[(size_t(std::min(y, h - 1)) * w + std::min(x, w - 1)) * 4 + c]); };
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
            for (int c = 0; c < 4; ++c) {
                const int sum = at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) + at(2 * x + 1, 2 * y + 1, c);
                ASSERT_EQ(whole[(size_t(y) * ow + x) * 4 + c], (sum + 2) >> 2) << x << "," << y << " channel " << c;
            }
    // A rectangle halved on its own gives the same pixels as the whole picture there.
    const QRect part(4, 6, 20, 10);
    std::vector<uint8_t> piece(size_t(part.width() / 2) * (part.height() / 2) * 4);
    quelto::runner::halvePixels(source.data() + (size_t(part.y()) * w + part.x()) * 4, w * 4, part.width(), part.height(), piece.data(),
                        part.width() / 2 * 4);
    for (int y = 0; y < part.height() / 2; ++y)
        for (int x = 0; x < part.width() / 2 * 4; ++x)
            ASSERT_EQ(piece[size_t(y) * (part.width() / 2 * 4) + x],
                      whole[(size_t(part.y() / 2 + y) * ow + part.x() / 2) * 4 + x]);
}
