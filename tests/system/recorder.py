#!/usr/bin/python3
"""The host's known desktop: a full-screen colour grid with numbered cells below every other
window, and in front of it a small X client that records what reaches it (clicks with their
screen positions, typed characters), one JSON line each in the file given.
Usage: recorder.py LOG X Y WIDTH HEIGHT GRID_JSON  (GRID_JSON: {"cells": [[x, y, w, h, rgb, n], ...]})"""
import json
import sys

from Xlib import X, XK, display

log_path, x, y, width, height = sys.argv[1], *map(int, sys.argv[2:6])
grid = json.loads(sys.argv[6])["cells"]
screen = display.Display()
root = screen.screen().root

# The picture: the desktop's background, under every window (a window manager's included).
size = screen.screen()
picture = root.create_pixmap(size.width_in_pixels, size.height_in_pixels, size.root_depth)
font = screen.open_font("-misc-fixed-bold-r-normal--18-*-*-*-*-*-iso8859-1") or screen.open_font("fixed")
pens = {}


def paint():
    for cx, cy, cw, ch, rgb, number in grid:
        pen = pens.setdefault(rgb, picture.create_gc(foreground=rgb))
        picture.fill_rectangle(pen, cx, cy, cw, ch)
        label = picture.create_gc(foreground=0xFFFFFF, font=font)
        picture.image_text(label, cx + 12, cy + 28, str(number))
    root.change_attributes(background_pixmap=picture)
    root.clear_area()
    screen.flush()


paint()
window = root.create_window(x, y, width, height, 0, screen.screen().root_depth,
                            background_pixel=0x20A040,
                            event_mask=X.ButtonPressMask | X.ButtonReleaseMask | X.ButtonMotionMask | X.KeyPressMask
                            | X.ExposureMask | X.StructureNotifyMask,
                            override_redirect=True)
window.set_wm_name("quelto-recorder")
window.map()
screen.sync()

names = {XK.XK_Return: "enter", XK.XK_Tab: "tab", XK.XK_BackSpace: "backspace", XK.XK_Escape: "escape",
         XK.XK_Left: "left", XK.XK_Right: "right", XK.XK_Up: "up", XK.XK_Down: "down"}

with open(log_path, "a", buffering=1, encoding="utf-8") as log:
    log.write(json.dumps({"ready": True}) + "\n")
    while True:
        event = screen.next_event()
        if event.type == X.MappingNotify:
            screen.refresh_keyboard_mapping(event)
        elif event.type == X.ButtonPress:
            log.write(json.dumps({"click": [event.root_x, event.root_y], "button": event.detail}) + "\n")
            window.set_input_focus(X.RevertToPointerRoot, X.CurrentTime)
            screen.sync()
        elif event.type == X.ButtonRelease:
            log.write(json.dumps({"release": [event.root_x, event.root_y], "button": event.detail}) + "\n")
        elif event.type == X.MotionNotify:
            log.write(json.dumps({"drag": [event.root_x, event.root_y]}) + "\n")
        elif event.type == X.KeyPress:
            shifted = 1 if event.state & X.ShiftMask else 0
            keysym = screen.keycode_to_keysym(event.detail, shifted) or screen.keycode_to_keysym(event.detail, 0)
            mods = [name for mask, name in ((X.ControlMask, "ctrl"), (X.Mod1Mask, "alt"), (X.Mod4Mask, "super"))
                    if event.state & mask]
            if keysym in names:
                record = {"key": names[keysym]}
            elif keysym >= 0x01000000:
                record = {"char": chr(keysym - 0x01000000)}
            elif 0x20 <= keysym < 0x100:
                record = {"char": chr(keysym)}
            elif keysym:
                record = {"keysym": keysym}
            else:
                continue
            if mods:
                record["mods"] = mods
            log.write(json.dumps(record, ensure_ascii=False) + "\n")
