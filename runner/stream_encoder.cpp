/*
 * Encodes a screen picture as the tiles a viewer still needs: those that changed, then those sent
 * blurred that have since been at rest. Each frame is scaled into luma and chroma planes, compared
 * with the planes last sent, joined into rectangles and written as solid colours or JPEGs within a
 * size limit. Per-tile quality and change time decide what is sharpened later. This state belongs
 * to one pair of source and picture sizes and is rebuilt when either changes. The reference planes
 * are updated only after a frame succeeds, so they stand for what was handed out.
 */
#include "runner/stream_encoder.h"

#include "protocol/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quelto::runner {

namespace {

// The rows of a plane's rectangle are all equal to the same rectangle of another plane.
bool sameArea(const uint8_t *a, const uint8_t *b, int stride, int x, int y, int width, int height)
{
    // One stride serves both planes, so they must have the same size.
    for (int row = y; row < y + height; ++row) {
        const size_t at = size_t(row) * size_t(stride) + size_t(x);
        if (std::memcmp(a + at, b + at, size_t(width)) != 0)
            return false;
    }
    return true;
}

// Every sample of the rectangle has the value of its first.
bool uniform(const uint8_t *plane, int stride, int x, int y, int width, int height)
{
    // The rectangle must not be empty, as its first sample is read unconditionally.
    const uint8_t first = plane[size_t(y) * size_t(stride) + size_t(x)];
    for (int row = y; row < y + height; ++row) {
        const uint8_t *p = plane + size_t(row) * size_t(stride) + size_t(x);
        for (int i = 0; i < width; ++i) {
            if (p[i] != first)
                return false;
        }
    }
    return true;
}

uint8_t clamp8(double value)
{
    // Rounded first, then limited: 254.6 gives 255 and -3.2 gives 0.
    return uint8_t(std::clamp(std::lround(value), 0L, 255L));
}

} // namespace

StreamEncoder::StreamEncoder()
{
    m_clock.start();
}

StreamEncoder::~StreamEncoder() = default;

// Takes the smallest of the factors 1, view and edge; a view or edge of zero or less sets no
// limit. A source of 2560x1440 with view 1280x1000 and edge 1000 has factors 0.5, 0.694 and 0.39,
// so the picture is 1000x562. An empty source gives an empty size, which encode() treats as a
// failure.
QSize StreamEncoder::pictureSize(QSize source, QSize view, int edge)
{
    if (source.isEmpty())
        return {};
    double f = 1.0;
    if (view.width() > 0 && view.height() > 0)
        f = std::min({f, double(view.width()) / source.width(), double(view.height()) / source.height()});
    if (edge > 0)
        f = std::min(f, double(edge) / std::max(source.width(), source.height()));
    // Down, never up: the picture fits the view exactly or inside it.
    const int w = std::max(1, int(std::floor(source.width() * f + 1e-6)));
    // The small addition keeps a product that rounding left just under a whole number from losing
    // a pixel. A very flat source still gets one row.
    const int h = std::max(1, int(std::floor(source.height() * f + 1e-6)));
    return {w, h};
}

void StreamEncoder::invalidate()
{
    // Makes the next frame a whole picture while sizes and buffers stay in place.
    m_valid = false;
    m_planes.invalidate();
}

void StreamEncoder::clear()
{
    invalidate();
    m_planes.clear();
    m_sent = {};
    // Without sizes the next encode() sees a new picture and builds the tile grids again.
    m_picture = m_source = QSize();
    m_quality = {};
    m_changedAt = {};
    m_compressor.clear();
}

// Tells whether encoding is worthwhile even if no pixel changed: a whole picture is due, or a tile
// is ready for sharpening. False says nothing about new screen content, which the caller must know
// of itself.
bool StreamEncoder::hasWork(QSize source, const Ask &ask) const
{
    if (ask.full || !m_valid || source != m_source || pictureSize(source, ask.view, ask.edge) != m_picture)
        return true;
    if (!ask.refine)
        return false;
    const qint64 t = now();
    for (size_t i = 0; i < m_quality.size(); ++i) {
        // A tile changed at 1000 ms with a wait of 500 is due from 1500 ms, provided it went below
        // the wanted quality.
        if (m_quality[i] < ask.refineQuality && t - m_changedAt[i] >= ask.refineAfterMs)
            return true;
    }
    return false;
}

std::vector<bool> StreamEncoder::changedTiles(const FrameEncoder::Planes &planes, const std::optional<QList<QRect>> &hint,
                                              QSize source) const
{
    const size_t count = size_t(m_columns) * size_t(m_rows);
    // Which tiles can have changed: those under the changed parts of the frame, grown by the
    // reach of the scaling filter; every tile when nothing says.
    std::vector<bool> candidate(count, !hint.has_value());
    if (hint) {
        // The hint is in source pixels and the tiles are in picture pixels. At half size, a change
        // at x 300 of width 100 covers 150 to 200 and is widened to 148 to 202 before the division
        // into tiles.
        const double sx = double(m_picture.width()) / source.width(), sy = double(m_picture.height()) / source.height();
        for (const QRect &r : *hint) {
            const int x0 = std::max(0, int(std::floor(r.x() * sx)) - 2) / kTile;
            const int y0 = std::max(0, int(std::floor(r.y() * sy)) - 2) / kTile;
            const int x1 = std::min(m_picture.width() - 1, int(std::ceil((r.x() + r.width()) * sx)) + 2) / kTile;
            const int y1 = std::min(m_picture.height() - 1, int(std::ceil((r.y() + r.height()) * sy)) + 2) / kTile;
            for (int ty = y0; ty <= std::min(y1, m_rows - 1); ++ty)
                for (int tx = x0; tx <= std::min(x1, m_columns - 1); ++tx)
                    candidate[size_t(ty) * size_t(m_columns) + size_t(tx)] = true;
        }
    }
    std::vector<bool> changed(count, false);
    const int w = m_picture.width(), h = m_picture.height();
    for (int ty = 0; ty < m_rows; ++ty) {
        for (int tx = 0; tx < m_columns; ++tx) {
            const size_t index = size_t(ty) * size_t(m_columns) + size_t(tx);
            if (!candidate[index])
                continue;
            const int x = tx * kTile, y = ty * kTile;
            // Tiles in the last column and row are cut to the picture.
            const int tw = std::min(kTile, w - x), th = std::min(kTile, h - y);
            // Chroma has half the resolution and is rounded outwards, so that an odd edge keeps
            // its last sample: x 64 with width 37 gives columns 32 to 50, 19 in all.
            const int cx = x / 2, cy = y / 2, cw = (x + tw + 1) / 2 - cx, ch = (y + th + 1) / 2 - cy;
            // Compared with what was last sent, not with the previous frame, so a candidate whose
            // samples came out the same is dropped.
            changed[index] = !sameArea(planes.y.data(), m_sent.y.data(), planes.lumaStride(), x, y, tw, th)
                || !sameArea(planes.u.data(), m_sent.u.data(), planes.chromaStride(), cx, cy, cw, ch)
                || !sameArea(planes.v.data(), m_sent.v.data(), planes.chromaStride(), cx, cy, cw, ch);
        }
    }
    return changed;
}

QList<QRect> StreamEncoder::rectangles(const std::vector<bool> &mask) const
{
    // Runs of tiles along each row (a gap of one tile is cheaper sent than a JPEG's tables),
    // then runs of the same columns in rows below each other as one rectangle.
    const auto build = [&](bool wholeRows) {
        QList<QRect> rects;  // in tiles
        QList<int> open;     // rectangles that end on the previous row
        for (int ty = 0; ty < m_rows; ++ty) {
            QList<std::pair<int, int>> runs;
            for (int tx = 0; tx < m_columns; ++tx) {
                if (!mask[size_t(ty) * size_t(m_columns) + size_t(tx)])
                    continue;
                // A run's second number is one past its last tile. After a run ending with tile 0
                // that number is 1, so tile 3 still joins (3 - 1 = 2) and tile 4 starts a new run.
                // With whole rows, each row has a single run from its first to its last marked
                // tile.
                if (!runs.isEmpty() && (wholeRows || tx - runs.last().second <= 2))
                    runs.last().second = tx + 1;
                else
                    runs.append({tx, tx + 1});
            }
            QList<int> stillOpen;
            for (const auto &[from, to] : runs) {
                bool extended = false;
                for (const int index : open) {
                    QRect &r = rects[index];
                    // Only identical columns are extended downwards; QRect's right edge is
                    // inclusive, hence the added 1.
                    if (r.left() == from && r.right() + 1 == to) {
                        r.setBottom(ty);
                        stillOpen.append(index);
                        extended = true;
                        break;
                    }
                }
                if (!extended) {
                    rects.append(QRect(QPoint(from, ty), QPoint(to - 1, ty)));
                    stillOpen.append(int(rects.size()) - 1);
                }
            }
            // A rectangle that was not continued on this row drops out here and cannot grow across
            // the gap later.
            open = stillOpen;
        }
        return rects;
    };
    // Three steps towards fewer rectangles: close runs, then one run per row, then a single
    // rectangle around everything. Each sends more unchanged tiles in exchange for fewer pieces.
    QList<QRect> rects = build(false);
    if (rects.size() > kMaxRects)
        rects = build(true);
    if (rects.size() > kMaxRects) {
        QRect all;
        for (const QRect &r : rects)
            all |= r;
        rects = {all};
    }
    // From tiles to pixels, cut at the picture's right and bottom edges, where a tile may be
    // partial.
    const QRect picture(QPoint(0, 0), m_picture);
    for (QRect &r : rects)
        r = QRect(r.x() * kTile, r.y() * kTile, r.width() * kTile, r.height() * kTile) & picture;
    return rects;
}


// Writes the rectangles to the payload in the given order. On false the payload may already hold
// some of them, so the caller must discard it.
bool StreamEncoder::append(QByteArray &payload, const FrameEncoder::Planes &planes, const QList<QRect> &rects, int quality)
{
    for (const QRect &r : rects) {
        const int cx = r.x() / 2, cy = r.y() / 2, cw = (r.x() + r.width() + 1) / 2 - cx, ch = (r.y() + r.height() + 1) / 2 - cy;
        // A rectangle of one colour takes three bytes whatever the quality, and has no compression
        // loss.
        if (uniform(planes.y.data(), planes.lumaStride(), r.x(), r.y(), r.width(), r.height())
            && uniform(planes.u.data(), planes.chromaStride(), cx, cy, cw, ch)
            && uniform(planes.v.data(), planes.chromaStride(), cx, cy, cw, ch)) {
            // The full-range conversion JPEG itself uses.
            const double y = planes.y[size_t(r.y()) * size_t(planes.lumaStride()) + size_t(r.x())];
            // Chroma is centred on 128. Y 76, U 85, V 255 gives offsets -43 and 127 and thus the
            // colour 254, 0, 0.
            const double u = planes.u[size_t(cy) * size_t(planes.chromaStride()) + size_t(cx)] - 128.0;
            const double v = planes.v[size_t(cy) * size_t(planes.chromaStride()) + size_t(cx)] - 128.0;
            const char rgb[3] = {char(clamp8(y + 1.402 * v)), char(clamp8(y - 0.344136 * u - 0.714136 * v)),
                                 char(clamp8(y + 1.772 * u))};
            appendTile(payload, TileKind::solid, r, QByteArrayView(rgb, 3));
            continue;
        }
        const auto bytes = m_compressor.compress(planes, r, quality);
        if (!bytes)
            return false;
        appendTile(payload, TileKind::jpeg, r, *bytes);
    }
    return true;
}

StreamEncoder::Result StreamEncoder::encode(const uchar *bgrx, int width, int height, int stride, const Ask &ask,
                                            const std::optional<QList<QRect>> &changed)
{
    const QSize source(width, height);
    const QSize picture = pictureSize(source, ask.view, ask.edge);
    if (picture.isEmpty())
        return {{}, {}, false};
    // The tile grids fit one size only, so a change of either size starts over. Quality 0 marks
    // tiles that were not sent yet.
    if (picture != m_picture || source != m_source) {
        invalidate();
        m_picture = picture;
        m_source = source;
        // Rounded up, so a partial tile at the edge has its own column.
        m_columns = (picture.width() + kTile - 1) / kTile;
        m_rows = (picture.height() + kTile - 1) / kTile;
        m_quality.assign(size_t(m_columns) * size_t(m_rows), 0);
        m_changedAt.assign(m_quality.size(), 0);
    }
    const bool whole = ask.full || !m_valid;
    // A whole picture converts everything, because the hint describes only what differs from an
    // earlier frame.
    const FrameEncoder::Planes &planes = m_planes.update(bgrx, width, height, stride, picture, whole ? std::nullopt : changed);
    const std::vector<bool> mask = whole ? std::vector<bool>(m_quality.size(), true) : changedTiles(planes, changed, source);
    // Read once, so that all tiles of this frame share one time.
    const qint64 t = now();
    std::vector<bool> sharpen(m_quality.size(), false);
    bool anySharpen = false;
    if (ask.refine && !whole) {
        for (size_t i = 0; i < sharpen.size(); ++i) {
            // A changed tile is left out, since it goes with the changes anyway.
            sharpen[i] = !mask[i] && m_quality[i] < ask.refineQuality && t - m_changedAt[i] >= ask.refineAfterMs;
            anySharpen = anySharpen || sharpen[i];
        }
    }
    const bool anyChange = std::find(mask.begin(), mask.end(), true) != mask.end();
    Result result{picture, {}, true};
    if (!anyChange && !anySharpen) {
        m_valid = true;
        return result;
    }
    const QList<QRect> changedRects = rectangles(mask);
    const qsizetype limit = streamFrameLimit(ask.edge);
    // What changed goes first, within the frame's limit: lower qualities when it is too much.
    int quality = ask.quality;
    // At most four attempts: quality 80 is followed by 55, 30 and 10, the floor. If even the
    // fourth is too large, the frame fails. With sharpening alone there are no rectangles here and
    // the first pass ends with an empty payload.
    for (int attempt = 0;; ++attempt) {
        result.tiles.clear();
        if (!append(result.tiles, planes, changedRects, quality))
            return {picture, {}, false};
        if (result.tiles.size() <= limit)
            break;
        if (attempt == 3)
            return {picture, {}, false};
        quality = std::max(10, quality - 25);
    }
    // Every tile a region covers went at that region's quality, changed or not: a tile inside a
    // joined rectangle that went blurred must come again sharp like the ones that changed.
    const auto cover = [&](const QRect &r, int q) {
        for (int ty = r.top() / kTile; ty <= r.bottom() / kTile; ++ty)
            for (int tx = r.left() / kTile; tx <= r.right() / kTile; ++tx)
                m_quality[size_t(ty) * size_t(m_columns) + size_t(tx)] = uint8_t(q);
    };
    for (const QRect &r : changedRects)
        cover(r, quality);
    // Only tiles that really changed start their wait again; unchanged ones inside a joined
    // rectangle keep their earlier time.
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i])
            m_changedAt[i] = t;
    // Then the sharpening, as much of it as the limit leaves room for; the rest comes with the
    // next frames. A region too large for the room left is halved until it fits or is a row.
    if (anySharpen) {
        QList<QRect> pending = rectangles(sharpen);
        // Works from the front, and halves are put back with the upper one first, so sharpening
        // proceeds from top to bottom.
        while (!pending.isEmpty()) {
            const QRect r = pending.takeFirst();
            // Remembered so that a region over the limit can be cut off again without harming what
            // was written before it.
            const qsizetype before = result.tiles.size();
            if (!append(result.tiles, planes, {r}, ask.refineQuality))
                return {picture, {}, false};
            if (result.tiles.size() <= limit) {
                cover(r, ask.refineQuality);
                continue;
            }
            result.tiles.truncate(before);
            const int rows = (r.height() + kTile - 1) / kTile;
            // A single row that does not fit ends the sharpening for this frame. Its tiles keep
            // their low quality and so remain due.
            if (rows < 2)
                break;
            // Split on a tile boundary: five rows become two above and three below.
            const int top = (rows / 2) * kTile;
            pending.prepend(QRect(r.x(), r.y() + top, r.width(), r.height() - top));
            pending.prepend(QRect(r.x(), r.y(), r.width(), top));
        }
    }
    // What was sent becomes the reference: all of it after a whole picture, else only the tiles
    // that changed (the rest is equal already), not megabytes per frame.
    if (whole || m_sent.width != planes.width || m_sent.height != planes.height) {
        // The sizes differ on first use or after clear(), when there is nothing to copy single
        // tiles into.
        m_sent = planes;
    } else {
        for (int ty = 0; ty < m_rows; ++ty) {
            for (int tx = 0; tx < m_columns; ++tx) {
                if (mask[size_t(ty) * size_t(m_columns) + size_t(tx)])
                    copyTile(planes, m_sent, tx, ty);
            }
        }
    }
    // Set only on success: a first picture that failed leaves it false, and the next one is whole
    // again.
    m_valid = true;
    return result;
}

// Copies the same luma and chroma areas that changedTiles() compares; were they smaller, an edge
// sample would count as changed on every frame. Both sets of planes must have equal sizes, as one
// stride addresses both.
void StreamEncoder::copyTile(const FrameEncoder::Planes &from, FrameEncoder::Planes &to, int tx, int ty) const
{
    const int x = tx * kTile, y = ty * kTile;
    const int tw = std::min(kTile, m_picture.width() - x), th = std::min(kTile, m_picture.height() - y);
    const int cx = x / 2, cy = y / 2, cw = (x + tw + 1) / 2 - cx, ch = (y + th + 1) / 2 - cy;
    const auto rows = [](const std::vector<uint8_t> &source, std::vector<uint8_t> &target, int stride, int left, int top,
                         int width, int height) {
        for (int row = top; row < top + height; ++row) {
            const size_t at = size_t(row) * size_t(stride) + size_t(left);
            std::memcpy(target.data() + at, source.data() + at, size_t(width));
        }
    };
    rows(from.y, to.y, from.lumaStride(), x, y, tw, th);
    rows(from.u, to.u, from.chromaStride(), cx, cy, cw, ch);
    rows(from.v, to.v, from.chromaStride(), cx, cy, cw, ch);
}

} // namespace quelto::runner
