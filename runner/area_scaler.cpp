#include "runner/area_scaler.h"

#include <algorithm>
#include <cmath>

namespace quelto::runner {

void AreaScaler::Axis::configure(int sourceLength, int length)
{
    const double step = double(sourceLength) / length;
    taps = 0;
    for (int o = 0; o < length; ++o) {
        const double a = o * step, b = a + step;
        taps = std::max(taps, std::min(sourceLength, int(std::ceil(b - 1e-9))) - int(a));
    }
    first.assign(size_t(length), 0);
    weights.assign(size_t(length) * size_t(taps), 0);
    for (int o = 0; o < length; ++o) {
        const double a = o * step, b = a + step;
        const int begin = int(a);
        const int end = std::min(sourceLength, int(std::ceil(b - 1e-9)));
        const int start = std::min(begin, sourceLength - taps);
        first[size_t(o)] = start;
        uint16_t *w = &weights[size_t(o) * size_t(taps)];
        int sum = 0, largest = begin - start;
        for (int i = begin; i < end; ++i) {
            const double cover = std::min(b, i + 1.0) - std::max(a, double(i));
            w[i - start] = uint16_t(std::lround(cover / step * 16384));
            sum += w[i - start];
            if (w[i - start] > w[largest])
                largest = i - start;
        }
        w[largest] = uint16_t(w[largest] + 16384 - sum);  // rounding never changes the mean
    }
}

std::pair<int, int> AreaScaler::Axis::outputsOf(int from, int to) const
{
    // Output o reads [first[o], first[o] + taps); `first` never decreases.
    const auto begin = std::lower_bound(first.begin(), first.end(), from - taps + 1);
    const auto end = std::lower_bound(first.begin(), first.end(), to);
    return {int(begin - first.begin()), int(end - first.begin())};
}

void AreaScaler::configure(int sourceWidth, int sourceHeight, int width, int height)
{
    m_x.configure(sourceWidth, width);
    m_y.configure(sourceHeight, height);
}

namespace {

// One output row from the vertically combined row `sums` (×256), `taps` weights per output.
template<int Taps>
void horizontal(const uint16_t *row, const int *first, const uint16_t *weights, int taps, uint8_t *out, int count)
{
    const int n = Taps > 0 ? Taps : taps;
    for (int o = 0; o < count; ++o) {
        const uint16_t *s = row + first[o];
        const uint16_t *w = weights + size_t(o) * size_t(n);
        uint32_t sum = 0;
        for (int k = 0; k < n; ++k)
            sum += uint32_t(w[k]) * s[k];
        out[o] = uint8_t((sum + (1u << 21)) >> 22);
    }
}

} // namespace

void AreaScaler::scale(const uint8_t *source, int sourceStride, uint8_t *out, int outStride, const QRect &changed)
{
    const auto [x0, x1] = m_x.outputsOf(changed.left(), changed.right() + 1);
    const auto [y0, y1] = m_y.outputsOf(changed.top(), changed.bottom() + 1);
    if (x0 >= x1 || y0 >= y1)
        return;
    // Source columns that outputs x0..x1 read, and their first samples relative to them.
    const int columnFrom = m_x.first[size_t(x0)];
    const int columnTo = m_x.first[size_t(x1 - 1)] + m_x.taps;
    const int columns = columnTo - columnFrom;
    m_firsts.resize(size_t(x1 - x0));
    for (int o = x0; o < x1; ++o)
        m_firsts[size_t(o - x0)] = m_x.first[size_t(o)] - columnFrom;
    m_sums.resize(size_t(columns));
    m_row.resize(size_t(columns));
    const uint16_t *xWeights = &m_x.weights[size_t(x0) * size_t(m_x.taps)];
    const int ty = m_y.taps;
    for (int o = y0; o < y1; ++o) {
        // Rows first: contiguous, so the compiler vectorises it.
        std::fill(m_sums.begin(), m_sums.end(), 0u);
        const uint16_t *w = &m_y.weights[size_t(o) * size_t(ty)];
        for (int k = 0; k < ty; ++k) {
            const uint8_t *line = source + size_t(m_y.first[size_t(o)] + k) * size_t(sourceStride) + columnFrom;
            const uint32_t weight = w[k];
            for (int i = 0; i < columns; ++i)
                m_sums[size_t(i)] += weight * line[i];
        }
        for (int i = 0; i < columns; ++i)
            m_row[size_t(i)] = uint16_t((m_sums[size_t(i)] + 32) >> 6);
        uint8_t *target = out + size_t(o) * size_t(outStride) + x0;
        switch (m_x.taps) {
        case 2:
            horizontal<2>(m_row.data(), m_firsts.data(), xWeights, 2, target, x1 - x0);
            break;
        case 3:
            horizontal<3>(m_row.data(), m_firsts.data(), xWeights, 3, target, x1 - x0);
            break;
        default:
            horizontal<0>(m_row.data(), m_firsts.data(), xWeights, m_x.taps, target, x1 - x0);
        }
    }
}

} // namespace quelto::runner
