#pragma once

#include <QRect>
#include <cstdint>
#include <vector>

namespace quelto::runner {

// Halves 32-bit pixels both ways: each output channel is the mean of its 2×2 source block,
// rounded. The same arithmetic for every pixel, however the picture is cut into rectangles
// (libyuv's SIMD rows round otherwise than its plain ones). `width` and `height` are the
// source's; an odd last column or row is taken twice.
void halvePixels(const uint8_t *source, int sourceStride, int width, int height, uint8_t *out, int outStride);

// Scales 8-bit planes by exact area average: every output sample is the mean of the source area
// it covers, each source sample weighed by the part of it inside. Outputs depend only on a small
// window of the source, so a changed rectangle is scaled again on its own.
class AreaScaler {
public:
    void configure(int sourceWidth, int sourceHeight, int width, int height);
    // Brings the outputs that depend on `changed` (source samples) up to date.
    void scale(const uint8_t *source, int sourceStride, uint8_t *out, int outStride, const QRect &changed);

private:
    struct Axis {
        int taps = 0;                   // weights per output, zero-padded to the longest
        std::vector<int> first;         // first source sample of each output
        std::vector<uint16_t> weights;  // taps per output, summing to 1 << 14
        bool half = false;              // exactly two source samples per output
        // Two taps in a pattern that repeats every kPeriod outputs, whose first samples follow
        // each other within a period (9 source samples to 8 outputs, say): the weights of each
        // tap by phase.
        bool periodic = false;
        uint16_t phase[2][8] = {};
        void configure(int sourceLength, int length);
        // The outputs that read source samples [from, to).
        std::pair<int, int> outputsOf(int from, int to) const;
    };
    Axis m_x, m_y;
    // One output row on its way: source columns combined vertically (sums, then ×256), and
    // where each output's samples start in it.
    std::vector<uint32_t> m_sums;
    std::vector<uint16_t> m_row;
    std::vector<int> m_firsts;
};

} // namespace quelto::runner
