#pragma once

#include "engine/messenger.h"

#include <QObject>

class QQmlEngine;
class QQuickWindow;
class QQuickItem;

namespace quelto {

// Chinese (China) as the only locale, with Qt's own Chinese texts for its controls; the
// interface fonts; the Material theme; the QML types of the interface. Runs once, before the
// first QML component is created.
void prepareInterface();

// Sets up a window before it is first shown: the interface is flat 2D, painted back to front,
// so the window has no depth or stencil buffer. A software renderer (llvmpipe) then copies an
// unscaled picture straight into the window instead of running its shader for every pixel.
void prepareWindow(QQuickWindow *window);

namespace ui {
class Workbench;
class Toaster;
} // namespace ui

// Creates QueltoApp for `workbench` and `toaster` and places it into `area`, following its size.
QQuickItem *showApp(QQmlEngine *engine, QQuickItem *area, ui::Workbench *workbench, ui::Toaster *toaster);

// The entry point that the engine's host runs: shows QueltoApp with the workbench inside
// `window`. The desktop channel must already be installed on `messenger`. Returns the root item.
QObject *appMain(QQmlEngine *engine, QQuickWindow *window, engine::Messenger *messenger);

} // namespace quelto
