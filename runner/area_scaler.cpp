#include "runner/area_scaler.h"

#include <libyuv/scale.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>

// The hot loops get a second copy for AVX2, picked at load time where the processor has it.
// (Not under AddressSanitizer, whose start-up the load-time choice would precede.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELTO_NO_SIMD_CLONES
#endif
#endif
#if defined(__x86_64__) && !defined(QUELTO_NO_SIMD_CLONES)
#define QUELTO_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUELTO_SIMD_CLONES
#endif

namespace quelto::runner {

namespace {

// The block means of a pair of rows: sums in 16 bits, so the rounding is exact.
void halveRowPlain(const uint8_t *top, const uint8_t *bottom, uint8_t *out, int pixels)
{
    for (int p = 0; p < pixels; ++p) {
        for (int c = 0; c < 4; ++c) {
            const int a = 8 * p + c;
            out[4 * p + c] = uint8_t((top[a] + top[a + 4] + bottom[a] + bottom[a + 4] + 2) >> 2);
        }
    }
}

#if defined(__x86_64__)
// Two output pixels from 16 bytes of each row.
void halveRowSse2(const uint8_t *top, const uint8_t *bottom, uint8_t *out, int pixels)
{
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    int p = 0;
    for (; p + 2 <= pixels; p += 2) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(top + 8 * p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bottom + 8 * p));
        const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero));
        const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero));
        const __m128i sumLo = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
        const __m128i sumHi = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(sumLo, sumHi), two), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 4 * p), _mm_packus_epi16(mean, mean));
    }
    halveRowPlain(top + 8 * p, bottom + 8 * p, out + 4 * p, pixels - p);
}

// The same, four output pixels at a time.
__attribute__((target("avx2"))) void halveRowAvx2(const uint8_t *top, const uint8_t *bottom, uint8_t *out, int pixels)
{
    const __m256i zero = _mm256_setzero_si256(), two = _mm256_set1_epi16(2);
    int p = 0;
    for (; p + 4 <= pixels; p += 4) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(top + 8 * p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bottom + 8 * p));
        const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(t, zero), _mm256_unpacklo_epi8(b, zero));
        const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(t, zero), _mm256_unpackhi_epi8(b, zero));
        const __m256i sumLo = _mm256_add_epi16(lo, _mm256_srli_si256(lo, 8));
        const __m256i sumHi = _mm256_add_epi16(hi, _mm256_srli_si256(hi, 8));
        const __m256i mean = _mm256_srli_epi16(_mm256_add_epi16(_mm256_unpacklo_epi64(sumLo, sumHi), two), 2);
        // Each 128-bit lane holds its two pixels in its low 8 bytes.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(mean, mean), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * p), _mm256_castsi256_si128(packed));
    }
    halveRowSse2(top + 8 * p, bottom + 8 * p, out + 4 * p, pixels - p);
}
#endif

void halveRow(const uint8_t *top, const uint8_t *bottom, uint8_t *out, int pixels)
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        halveRowAvx2(top, bottom, out, pixels);
    else
        halveRowSse2(top, bottom, out, pixels);
#else
    halveRowPlain(top, bottom, out, pixels);
#endif
}

} // namespace

void halvePixels(const uint8_t *source, int sourceStride, int width, int height, uint8_t *out, int outStride)
{
    const int whole = width / 2;
    for (int y = 0; y < (height + 1) / 2; ++y) {
        const uint8_t *top = source + size_t(2 * y) * size_t(sourceStride);
        const uint8_t *bottom = 2 * y + 1 < height ? top + sourceStride : top;
        uint8_t *row = out + size_t(y) * size_t(outStride);
        halveRow(top, bottom, row, whole);
        if (width & 1) {
            const int a = 8 * whole;
            for (int c = 0; c < 4; ++c)
                row[4 * whole + c] = uint8_t((2 * top[a + c] + 2 * bottom[a + c] + 2) >> 2);
        }
    }
}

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
    half = sourceLength == 2 * length;
    periodic = taps == 2 && length >= 8;
    for (int o = 0; periodic && o < length; ++o) {
        const int j = o % 8, start = o - j;
        periodic = first[size_t(o)] == first[size_t(start)] + j
            && (o < 8 || (first[size_t(o)] - first[size_t(o - 8)] == first[8] - first[0]
                          && weights[size_t(o) * 2] == weights[size_t(j) * 2]
                          && weights[size_t(o) * 2 + 1] == weights[size_t(j) * 2 + 1]));
    }
    for (int j = 0; periodic && j < 8; ++j) {
        phase[0][j] = weights[size_t(j) * 2];
        phase[1][j] = weights[size_t(j) * 2 + 1];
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

// The same for a periodic axis (see Axis): a period's eight outputs read eight samples and the
// next eight, with the same weights in every period, so whole periods go eight lanes at a time.
QUELTO_SIMD_CLONES
void periodic(const uint16_t *row, const int *first, const uint16_t (&phase)[2][8], int from, uint8_t *out, int count)
{
    int o = 0;
    // Up to the first whole period, and after the last, one at a time.
    const auto one = [&](int i) {
        const int j = (from + i) % 8;
        const uint32_t sum = uint32_t(phase[0][j]) * row[first[i]] + uint32_t(phase[1][j]) * row[first[i] + 1];
        out[i] = uint8_t((sum + (1u << 21)) >> 22);
    };
    for (; o < count && (from + o) % 8 != 0; ++o)
        one(o);
    for (; o + 8 <= count; o += 8) {
        const uint16_t *s = row + first[o];
        uint32_t sum[8];
        for (int j = 0; j < 8; ++j)
            sum[j] = uint32_t(phase[0][j]) * s[j] + uint32_t(phase[1][j]) * s[j + 1] + (1u << 21);
        for (int j = 0; j < 8; ++j)
            out[o + j] = uint8_t(sum[j] >> 22);
    }
    for (; o < count; ++o)
        one(o);
}

// Two source rows weighed into one row of sums (×256 of the mean).
QUELTO_SIMD_CLONES
void combineTwo(const uint8_t *a, const uint8_t *b, uint32_t wa, uint32_t wb, uint16_t *row, int columns)
{
    for (int i = 0; i < columns; ++i)
        row[i] = uint16_t((wa * a[i] + wb * b[i] + 32) >> 6);
}

// The same for any number of rows.
QUELTO_SIMD_CLONES
void combineRows(const uint8_t *top, int stride, const uint16_t *weights, int taps, uint32_t *sums, uint16_t *row,
                 int columns)
{
    std::fill(sums, sums + columns, 0u);
    for (int k = 0; k < taps; ++k) {
        const uint8_t *line = top + size_t(k) * size_t(stride);
        const uint32_t weight = weights[k];
        for (int i = 0; i < columns; ++i)
            sums[i] += weight * line[i];
    }
    for (int i = 0; i < columns; ++i)
        row[i] = uint16_t((sums[i] + 32) >> 6);
}

} // namespace

void AreaScaler::scale(const uint8_t *source, int sourceStride, uint8_t *out, int outStride, const QRect &changed)
{
    const auto [x0, x1] = m_x.outputsOf(changed.left(), changed.right() + 1);
    const auto [y0, y1] = m_y.outputsOf(changed.top(), changed.bottom() + 1);
    if (x0 >= x1 || y0 >= y1)
        return;
    if (m_x.half && m_y.half) {
        // Exactly 2:1 both ways: the mean of each 2×2 block, rounded, is what libyuv's box filter
        // computes for this ratio, in SIMD.
        libyuv::ScalePlane(source + size_t(2 * y0) * size_t(sourceStride) + size_t(2 * x0), sourceStride,
                           2 * (x1 - x0), 2 * (y1 - y0), out + size_t(y0) * size_t(outStride) + size_t(x0), outStride,
                           x1 - x0, y1 - y0, libyuv::kFilterBox);
        return;
    }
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
        // Rows first: contiguous, so it goes in SIMD.
        const uint16_t *w = &m_y.weights[size_t(o) * size_t(ty)];
        const uint8_t *top = source + size_t(m_y.first[size_t(o)]) * size_t(sourceStride) + columnFrom;
        if (ty == 2)
            combineTwo(top, top + sourceStride, w[0], w[1], m_row.data(), columns);
        else
            combineRows(top, sourceStride, w, ty, m_sums.data(), m_row.data(), columns);
        uint8_t *target = out + size_t(o) * size_t(outStride) + x0;
        if (m_x.periodic) {
            periodic(m_row.data(), m_firsts.data(), m_x.phase, x0, target, x1 - x0);
            continue;
        }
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
