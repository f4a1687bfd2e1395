#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace quelto::ui {

// Decodes a JPEG into a 32-bit image (libjpeg-turbo). With a `size` smaller than the frame, the
// image has exactly that size: the decoder's own scaling does most of the way, which costs less
// than decoding every pixel, and a bilinear step the rest, so the picture can be shown one pixel
// per screen pixel. Never larger than the frame. A null image when the bytes are no JPEG.
QImage decodeJpeg(const QByteArray &jpeg, QSize size = QSize());
// Decoded images alive in the process (each view keeps at most one).
int liveDecodedImages();

} // namespace quelto::ui
