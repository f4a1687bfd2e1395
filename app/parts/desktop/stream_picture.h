#pragma once

#include "protocol/stream.h"

#include <QImage>

namespace quelto {

// The guest's picture of a streaming session: each frame's regions drawn over the last picture,
// a new picture (black until drawn) when the size changes. Refuses what the base protocol
// refuses in an image: regions outside the picture, malformed data, JPEGs that are not exactly
// their region's size or that would cost far more to decode than their size says.
class StreamPicture {
public:
    StreamPicture();
    ~StreamPicture();
    StreamPicture(const StreamPicture &) = delete;
    StreamPicture &operator=(const StreamPicture &) = delete;

    // Draws one frame; a format error leaves the picture as it was before the bad region.
    void apply(const QSize &size, const QByteArray &payload);
    // Shares the pixels: the next frame copies them only while someone else still holds them.
    const QImage &image() const { return m_image; }
    // Lets the pixels go (the session ended).
    void clear() { m_image = QImage(); }

private:
    void drawJpeg(const StreamTile &tile);
    void drawSolid(const StreamTile &tile);

    QImage m_image;
    void *m_tj = nullptr;
};

} // namespace quelto
