#pragma once

#include "runner/area_scaler.h"

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QSize>
#include <cstdint>
#include <optional>
#include <vector>

namespace quelto::runner {

// The size whose longer edge is at most `edge`, keeping the aspect; never larger than the source.
QSize fittedSize(int width, int height, int edge);

// A picture as JPEG's own colour planes, 4:2:0. 4:2:0 encoding reads the luminance plane at an
// even width and height, so the plane is laid out that way and its padding repeats the last
// column and row (see `padLuma`).
struct YuvPlanes {
    std::vector<uint8_t> y, u, v;
    int width = 0, height = 0;
    void resize(int w, int h);
    int lumaStride() const { return (width + 1) & ~1; }
    int chromaStride() const { return (width + 1) / 2; }
    void padLuma();
};

// TurboJPEG over planes, into one output buffer kept from call to call.
class PlaneCompressor {
public:
    PlaneCompressor() = default;
    ~PlaneCompressor();
    PlaneCompressor(const PlaneCompressor &) = delete;
    PlaneCompressor &operator=(const PlaneCompressor &) = delete;
    // The JPEG of `rect` of `planes` (its corner on whole chroma samples); none when encoding failed.
    std::optional<QByteArray> compress(const YuvPlanes &planes, const QRect &rect, int quality);
    // Gives back the output buffer.
    void clear();

private:
    void *m_tj = nullptr;
    unsigned char *m_buffer = nullptr;
    unsigned long m_capacity = 0;
};

// Turns captured BGRX frames into the desktop channel's JPEGs: the frame is converted to JPEG's
// own colour planes, scaled to the edge by exact area average, and encoded within the edge's budget (1,572,864
// bytes for 2560, else 786,432), trying quality 90 and 74 at that size, 70 at no more than 1600
// pixels and 52 at no more than 960. Returns none when no attempt fits.
//
// It keeps the last frame's colour planes, so a frame of which only some rectangles changed
// costs those rectangles, the scaling of the planes and the JPEG encode itself.
class FrameEncoder {
public:
    FrameEncoder();
    ~FrameEncoder();
    FrameEncoder(const FrameEncoder &) = delete;
    FrameEncoder &operator=(const FrameEncoder &) = delete;

    // `changed` lists what differs (in frame pixels) from the frame last given at the same size;
    // none means all of it.
    std::optional<QByteArray> encode(const uchar *bgrx, int width, int height, int stride, int edge,
                                     const std::optional<QList<QRect>> &changed = std::nullopt);
    // Gives back the memory of the kept planes and the output buffer (tens of megabytes for a
    // large screen); the next frame is encoded whole.
    void clear();
    // The kept planes no longer match the frames to come (someone else took their changes):
    // the next frame is converted whole.
    void invalidate() { m_valid = false; }

    using Planes = YuvPlanes;
    // Brings the planes at `output` size (at most the frame's) up to date with the frame, of
    // which `changed` lists what differs from the frame last given at the same sizes.
    const Planes &update(const uchar *bgrx, int width, int height, int stride, QSize output,
                         const std::optional<QList<QRect>> &changed);

private:
    void convert(const uchar *bgrx, int stride, const QRect &rect);
    static void scale(const Planes &from, Planes &to);
    static void toPlanes(const uchar *first, int stride, const QRect &r, Planes &planes);
    void halve(const uchar *bgrx, int stride, const QRect &r);
    std::optional<QByteArray> compress(const Planes &planes, int quality, qsizetype budget);

    QSize m_source;
    QSize m_output;
    bool m_valid = false;
    // Exactly half the source both ways: 2×2 pixel means first, converted at the output size,
    // so that the colour conversion reads a quarter of the pixels.
    bool m_half = false;
    std::vector<uchar> m_halfRows;  // two output rows of 32-bit pixels
    Planes m_sourcePlanes;  // at the source size, when that is not the output size and not half
    Planes m_planes;        // at the output size
    Planes m_smaller;       // the quality ladder's smaller steps
    AreaScaler m_lumaScaler;
    AreaScaler m_chromaScaler;
    PlaneCompressor m_compressor;
};

} // namespace quelto::runner
