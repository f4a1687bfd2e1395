#pragma once

#include <QImage>

struct _XDisplay;

// A photo-like wallpaper with a terminal and two text windows; `variant` 1 is another such
// desktop that differs from the first in every pixel (other noise, its windows and lines
// elsewhere).
QImage desktopImage(int w, int h, int variant = 0);

// Puts `image` on a drawable of the display.
void putImage(_XDisplay *x, unsigned long target, QImage &image);
