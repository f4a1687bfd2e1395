#include "runner/x_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace quelto::runner {

namespace {

// Protocol errors (a capture rectangle that no longer fits, a vanished window) must not end
// the program; the thread that made the request reads them.
thread_local int t_lastError = 0;

int recordError(Display *, XErrorEvent *event)
{
    t_lastError = event->error_code;
    return 0;
}

int quietIoError(Display *)
{
    return 0;
}

// Called when the connection to the X server is lost: mark it, and let the program go on.
void markLost(Display *, void *data)
{
    *static_cast<bool *>(data) = true;
}

} // namespace

int &lastXError()
{
    return t_lastError;
}

Display *openDisplay(const char *name, bool *lost)
{
    Display *display = XOpenDisplay(name);
    if (!display)
        return nullptr;
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(quietIoError);
    XSetIOErrorExitHandler(display, markLost, lost);
    return display;
}

std::optional<CaptureTarget> primaryTarget(Display *display)
{
    const Window root = DefaultRootWindow(display);
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        const RROutput primary = XRRGetOutputPrimary(display, root);
        if (primary != None) {
            std::optional<CaptureTarget> target;
            if (XRRScreenResources *resources = XRRGetScreenResourcesCurrent(display, root)) {
                if (XRROutputInfo *output = XRRGetOutputInfo(display, resources, primary)) {
                    if (output->crtc != None) {
                        if (XRRCrtcInfo *crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
                            target = CaptureTarget{quint32(primary), QRect(crtc->x, crtc->y, int(crtc->width), int(crtc->height))};
                            XRRFreeCrtcInfo(crtc);
                        }
                    }
                    XRRFreeOutputInfo(output);
                }
                XRRFreeScreenResources(resources);
            }
            if (target)
                return target;
        }
    }
    const int screen = DefaultScreen(display);
    return CaptureTarget{quint32(root), QRect(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen))};
}

} // namespace quelto::runner
