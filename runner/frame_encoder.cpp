/*
 * Turns 32-bit frames into JPEGs while keeping the colour planes of the last frame, so that only
 * changed rectangles are converted again. `update` brings `m_planes` up to date, either through
 * `halve` or through `convert` and, where the sizes differ, the area scalers. `encode` calls it
 * and then steps down in quality and size until a JPEG fits the budget. The kept planes count only
 * while `m_valid` is true; otherwise the list of changes is ignored and the whole frame is read.
 * This state is changed without a lock, so calls on one encoder must not overlap.
 */
#include "runner/frame_encoder.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

namespace quelto::runner {

namespace {

// Limits in bytes on a finished JPEG: 1.5 MiB and 768 KiB.
constexpr qsizetype kLargeBudget = 1572864;
constexpr qsizetype kSmallBudget = 786432;

// Chroma samples cover 2×2 pixels: a rectangle converted on its own must start on even
// coordinates and end on even ones (or at the picture's edge).
// `r` grown to multiples of `step` (a power of two), within `size`.
QRect aligned(const QRect &r, const QSize &size, int step)
{
    // `right()` is the last pixel inside, so adding `step` and masking rounds the exclusive end
    // up. With step 4, pixels 5 to 10 become x0 = 4 and x1 = 14 & ~3 = 12, that is pixels 4 to 11.
    // An empty QRect stays empty, as -1 + 4 masks to 0.
    const int mask = ~(step - 1);
    const int x0 = r.left() & mask, y0 = r.top() & mask;
    const int x1 = std::min(size.width(), (r.right() + step) & mask);
    const int y1 = std::min(size.height(), (r.bottom() + step) & mask);
    return QRect(x0, y0, x1 - x0, y1 - y0);
}

} // namespace

QSize fittedSize(int width, int height, int edge)
{
    // The factor is capped at 1, so small pictures keep their size. 3840×2160 at edge 1440 gives
    // 0.375 and 1440×810; a side that would round to 0 becomes 1.
    const double f = std::min(1.0, double(edge) / std::max(width, height));
    const int w = std::max(1, int(std::lround(width * f)));
    const int h = std::max(1, int(std::lround(height * f)));
    return {w, h};
}

void YuvPlanes::resize(int w, int h)
{
    width = w;
    height = h;
    // For 1367×769 the luminance plane is 1368×770 and each chroma plane 684×385, so odd sizes
    // still have a chroma sample for the last column and row.
    y.assign(size_t(lumaStride()) * size_t((h + 1) & ~1), 0);
    const size_t chroma = size_t(chromaStride()) * size_t((h + 1) / 2);
    u.resize(chroma);
    v.resize(chroma);
}

void YuvPlanes::padLuma()
{
    const size_t stride = size_t(lumaStride());
    // Columns go before the row, so that the copied last row already holds its padded corner. For
    // 5×3, column 5 repeats column 4, then row 3 repeats row 2.
    if (width & 1) {
        for (size_t row = 0; row < size_t(height); ++row)
            y[row * stride + size_t(width)] = y[row * stride + size_t(width) - 1];
    }
    if (height & 1)
        std::copy_n(y.data() + (size_t(height) - 1) * stride, stride, y.data() + size_t(height) * stride);
}

FrameEncoder::FrameEncoder() = default;

void FrameEncoder::clear()
{
    // Has to fall together with the planes: it makes the next `update` size them again before
    // writing.
    m_valid = false;
    m_source = m_output = QSize();
    m_halfRows = {};
    m_sourcePlanes = {};
    m_planes = {};
    m_smaller = {};
    m_compressor.clear();
}

FrameEncoder::~FrameEncoder() = default;

PlaneCompressor::~PlaneCompressor()
{
    clear();
    if (m_tj)
        tjDestroy(m_tj);
}

// The TurboJPEG handle stays, so the next `compress` only has to allocate a buffer. The capacity
// must drop to 0 with the pointer, or that allocation would be skipped.
void PlaneCompressor::clear()
{
    if (m_buffer)
        tjFree(m_buffer);
    m_buffer = nullptr;
    m_capacity = 0;
}

std::optional<QByteArray> PlaneCompressor::compress(const YuvPlanes &planes, const QRect &rect, int quality)
{
    if (!m_tj)
        m_tj = tjInitCompress();
    if (!m_tj)
        return std::nullopt;
    // This is TurboJPEG's upper bound for the size and subsampling, which is why the call below
    // can forbid reallocation. The buffer only grows; smaller rectangles reuse it.
    const unsigned long needed = tjBufSize(rect.width(), rect.height(), TJSAMP_420);
    if (needed > m_capacity) {
        clear();
        m_buffer = tjAlloc(int(needed));
        m_capacity = m_buffer ? needed : 0;
    }
    if (!m_buffer)
        return std::nullopt;
    // Chroma has half the rows and columns. For a corner at (64, 32) in a picture 1366 wide, the
    // luminance offset is 32 × 1366 + 64 and the chroma offset 16 × 683 + 32. An odd corner would
    // shift colour against brightness.
    const size_t chroma = size_t(rect.y() / 2) * size_t(planes.chromaStride()) + size_t(rect.x() / 2);
    const unsigned char *sources[3] = {planes.y.data() + size_t(rect.y()) * size_t(planes.lumaStride()) + size_t(rect.x()),
                                       planes.u.data() + chroma, planes.v.data() + chroma};
    const int strides[3] = {planes.lumaStride(), planes.chromaStride(), planes.chromaStride()};
    // Goes in as the buffer's capacity and comes back as the length of the JPEG.
    unsigned long size = m_capacity;
    if (tjCompressFromYUVPlanes(m_tj, sources, rect.width(), strides, rect.height(), TJSAMP_420, &m_buffer, &size, quality,
                                TJFLAG_NOREALLOC)
        != 0)
        return std::nullopt;
    // A deep copy, since the next call overwrites the buffer.
    return QByteArray(reinterpret_cast<const char *>(m_buffer), qsizetype(size));
}

// Brings the planes of the source up to date for `r`, which starts and ends on even samples.
void FrameEncoder::convert(const uchar *bgrx, int stride, const QRect &r)
{
    // When source and output sizes agree, the pixels go straight into the output planes and no
    // scaling follows.
    if (!r.isEmpty())
        toPlanes(bgrx + size_t(r.y()) * size_t(stride) + size_t(r.x()) * 4, stride, r,
                 m_output == m_source ? m_planes : m_sourcePlanes);
}

// `first`: the pixel at the top left of `r`.
void FrameEncoder::toPlanes(const uchar *first, int stride, const QRect &r, Planes &planes)
{
    const int cx = r.x() / 2, cy = r.y() / 2;
    // libyuv's ARGB is B, G, R, A in memory, which matches the captured byte order; J420 is the
    // full-range form that JPEG uses.
    libyuv::ARGBToJ420(first, stride,
                       planes.y.data() + size_t(r.y()) * planes.lumaStride() + r.x(), planes.lumaStride(),
                       planes.u.data() + size_t(cy) * planes.chromaStride() + cx, planes.chromaStride(),
                       planes.v.data() + size_t(cy) * planes.chromaStride() + cx, planes.chromaStride(), r.width(),
                       r.height());
}

// The means of 2×2 pixels of `r` (aligned to 4 samples), converted two output rows at a time
// while they are still in the cache. The mean of a block's colours converts to the mean of its
// converted colours (the conversion is linear), so this is the same picture as converting first
// and halving the planes.
void FrameEncoder::halve(const uchar *bgrx, int stride, const QRect &r)
{
    if (r.isEmpty())
        return;
    const QRect o(r.x() / 2, r.y() / 2, (r.width() + 1) / 2, (r.height() + 1) / 2);
    const int rowBytes = o.width() * 4;
    m_halfRows.resize(size_t(rowBytes) * 2);
    for (int y = 0; y < o.height(); y += 2) {
        const int rows = std::min(2, o.height() - y);
        // The last pass may be short: a part 6 rows high gives 3 output rows, first 2 from 4
        // source rows, then 1 from the remaining 2. Stepping by two keeps each pass on a whole
        // chroma row.
        const int sourceRows = std::min(4, r.height() - 2 * y);
        halvePixels(bgrx + size_t(r.y() + 2 * y) * size_t(stride) + size_t(r.x()) * 4, stride, r.width(), sourceRows,
                    m_halfRows.data(), rowBytes);
        toPlanes(m_halfRows.data(), rowBytes, QRect(o.x(), o.y() + y, o.width(), rows), m_planes);
    }
}

// The quality ladder's smaller steps, from the whole picture.
void FrameEncoder::scale(const Planes &from, Planes &to)
{
    libyuv::I420Scale(from.y.data(), from.lumaStride(), from.u.data(), from.chromaStride(), from.v.data(),
                      from.chromaStride(), from.width, from.height, to.y.data(), to.lumaStride(), to.u.data(),
                      to.chromaStride(), to.v.data(), to.chromaStride(), to.width, to.height, libyuv::kFilterBox);
    // The scaler fills only the true width and height, so the padding has to be made again.
    to.padLuma();
}

const FrameEncoder::Planes &FrameEncoder::update(const uchar *bgrx, int width, int height, int stride, QSize output,
                                                 const std::optional<QList<QRect>> &changed)
{
    const QSize source(width, height);
    output = output.boundedTo(source).expandedTo(QSize(1, 1));
    if (!m_valid || source != m_source || output != m_output) {
        m_source = source;
        m_output = output;
        m_planes.resize(output.width(), output.height());
        // True only for an exact halving both ways, such as 3840×2160 to 1920×1080; being one
        // pixel off takes the general path.
        m_half = output * 2 == source;
        if (m_half) {
            m_sourcePlanes = Planes();
        } else if (output != source) {
            m_sourcePlanes.resize(width, height);
            m_lumaScaler.configure(width, height, output.width(), output.height());
            m_chromaScaler.configure(m_sourcePlanes.chromaStride(), (height + 1) / 2, m_planes.chromaStride(),
                                     (output.height() + 1) / 2);
        } else {
            m_sourcePlanes = Planes();
        }
        // The planes were just resized and hold no picture, so a list of changes would not be
        // enough: the whole frame must be read.
        m_valid = false;
    }
    // At half size a changed part covers whole 2×2 chroma blocks of the output: 4×4 of the source.
    const int step = m_half ? 4 : 2;
    QList<QRect> parts;
    if (m_valid && changed) {
        for (const QRect &rect : *changed)
            parts.append(aligned(rect & QRect(QPoint(0, 0), source), source, step));
    } else {
        parts = {QRect(QPoint(0, 0), source)};
    }
    for (const QRect &part : parts) {
        if (m_half) {
            halve(bgrx, stride, part);
            continue;
        }
        convert(bgrx, stride, part);
        if (output != source) {
            const Planes &s = m_sourcePlanes;
            // Chroma is scaled by the same part in its own coordinates: (10, 6) sized 20×8 becomes
            // (5, 3) sized 10×4. Odd sizes at the picture's edge round up.
            const QRect chroma(part.x() / 2, part.y() / 2, (part.width() + 1) / 2, (part.height() + 1) / 2);
            m_lumaScaler.scale(s.y.data(), s.lumaStride(), m_planes.y.data(), m_planes.lumaStride(), part);
            m_chromaScaler.scale(s.u.data(), s.chromaStride(), m_planes.u.data(), m_planes.chromaStride(), chroma);
            m_chromaScaler.scale(s.v.data(), s.chromaStride(), m_planes.v.data(), m_planes.chromaStride(), chroma);
        }
    }
    // Done after all parts, since any of them may have changed the last column or row that the
    // padding repeats.
    m_planes.padLuma();
    m_valid = true;
    return m_planes;
}

std::optional<QByteArray> FrameEncoder::encode(const uchar *bgrx, int width, int height, int stride, int edge,
                                               const std::optional<QList<QRect>> &changed)
{
    const QSize output = fittedSize(width, height, edge);
    update(bgrx, width, height, stride, output, changed);

    const qsizetype budget = edge == 2560 ? kLargeBudget : kSmallBudget;
    struct Attempt {
        int quality;
        int maxEdge;
    };
    // The `min` keeps a step from exceeding the requested edge. At 2560 a 2560×1440 output falls
    // to 1600×900 and then 960×540; at 1440 the third step stays at 1440 and only lowers the
    // quality.
    const Attempt attempts[] = {{90, edge}, {74, edge}, {70, std::min(edge, 1600)}, {52, std::min(edge, 960)}};
    for (const auto &attempt : attempts) {
        const QSize size = fittedSize(output.width(), output.height(), attempt.maxEdge);
        const Planes *planes = &m_planes;
        if (size != output) {
            if (m_smaller.width != size.width() || m_smaller.height != size.height())
                m_smaller.resize(size.width(), size.height());
            // Scaled from the full output planes each time, not from the previous smaller step, so
            // losses do not add up.
            scale(m_planes, m_smaller);
            planes = &m_smaller;
        }
        const auto jpeg = compress(*planes, attempt.quality, budget);
        // None means the encoder failed, and ends the ladder; an empty array means too large, and
        // leads to the next step.
        if (!jpeg)
            return std::nullopt;
        if (!jpeg->isEmpty())
            return jpeg;
    }
    return std::nullopt;
}

// The JPEG of `planes`, an empty one when it exceeds `budget`, none when encoding failed.
std::optional<QByteArray> FrameEncoder::compress(const Planes &planes, int quality, qsizetype budget)
{
    auto jpeg = m_compressor.compress(planes, QRect(0, 0, planes.width, planes.height), quality);
    // A JPEG of exactly the budget still passes.
    if (jpeg && jpeg->size() > budget)
        return QByteArray();
    return jpeg;
}

} // namespace quelto::runner
