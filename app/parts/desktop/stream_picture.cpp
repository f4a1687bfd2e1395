/*
 * Keeps one RGB32 image up to date by drawing each frame's regions into it. apply() has the whole
 * payload parsed first, then fills solid regions itself and hands the others to a TurboJPEG
 * decompressor that writes straight into the image. A FormatError from a JPEG leaves the regions
 * before it drawn.
 */
#include "parts/desktop/stream_picture.h"

#include "core/errors.h"
#include "core/jpeg_scans.h"

#include <turbojpeg.h>

namespace quelto {

StreamPicture::StreamPicture() = default;

StreamPicture::~StreamPicture()
{
    if (m_tj)
        tjDestroy(m_tj);
}

void StreamPicture::apply(const QSize &size, const QByteArray &payload)
{
    // Every region is checked before anything is drawn.
    const QList<StreamTile> tiles = parseTiles(payload, size);
    // The image starts out null, so the first frame lands here too. Parts that no region covers
    // stay black.
    if (m_image.size() != size) {
        m_image = QImage(size, QImage::Format_RGB32);
        if (m_image.isNull())
            throw FormatError("Unsupported desktop frame dimensions");
        m_image.fill(Qt::black);
    }
    for (const StreamTile &tile : tiles) {
        if (tile.kind == TileKind::solid)
            drawSolid(tile);
        else
            drawJpeg(tile);
    }
}

void StreamPicture::drawSolid(const StreamTile &tile)
{
    const auto *rgb = reinterpret_cast<const uchar *>(tile.data.constData());
    const QRgb colour = qRgb(rgb[0], rgb[1], rgb[2]);
    const QRect &r = tile.rect;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        // scanLine() detaches, so a copy taken through image() keeps its old pixels.
        auto *row = reinterpret_cast<QRgb *>(m_image.scanLine(y)) + r.x();
        std::fill(row, row + r.width(), colour);
    }
}

void StreamPicture::drawJpeg(const StreamTile &tile)
{
    if (core::jpegScanCount(tile.data) > core::kMaxJpegScans)
        throw FormatError("Invalid desktop JPEG");
    // Made at the first JPEG region, then reused until the destructor frees it.
    if (!m_tj)
        m_tj = tjInitDecompress();
    if (!m_tj)
        throw FormatError("Invalid desktop JPEG");
    const auto *data = reinterpret_cast<const unsigned char *>(tile.data.constData());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(m_tj, data, tile.data.size(), &width, &height, &subsampling, &colorspace) != 0)
        throw FormatError("Invalid desktop JPEG");
    // The region's size, not the header's, bounds the work: a region is never stretched.
    if (width != tile.rect.width() || height != tile.rect.height())
        throw FormatError("Unsupported desktop frame dimensions");
    const QRect &r = tile.rect;
    // RGB32 takes 4 bytes a pixel: at 400 bytes a line, a region at (16, 8) starts at byte 8 * 400
    // + 16 * 4 = 3264. The pitch passed below is the whole picture's, so each decoded row lands
    // under the last.
    uchar *corner = m_image.bits() + qsizetype(r.y()) * m_image.bytesPerLine() + qsizetype(r.x()) * 4;
    if (tjDecompress2(m_tj, data, tile.data.size(), corner, width, int(m_image.bytesPerLine()), height, TJPF_BGRX,
                      TJFLAG_FASTDCT | TJFLAG_LIMITSCANS)
        != 0)
        throw FormatError("Invalid desktop JPEG");
}

} // namespace quelto
