#!/usr/bin/python3
"""A GTK program on the Wayland desktop with one text field: prints "focused" once its window has
the keyboard, then "text HEX" (the field's text as hexadecimal UTF-16) after every change."""
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

window = Gtk.Window(title="Quelto test entry")
entry = Gtk.Entry()
window.add(entry)
window.set_default_size(800, 200)
entry.connect("changed", lambda field: print("text " + field.get_text().encode("utf-16-be").hex(), flush=True))
window.connect("destroy", Gtk.main_quit)
window.connect("focus-in-event", lambda *_: print("focused", flush=True))
window.show_all()
window.present()
Gtk.main()
