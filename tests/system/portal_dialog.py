#!/usr/bin/python3
"""Answers the desktop portal's screen-sharing dialog as a person would, through AT-SPI.

    portal_dialog.py share [--allow-input] [--timeout S]   pick the first monitor, press Share
    portal_dialog.py cancel [--timeout S]                  press Cancel
    portal_dialog.py shown [--timeout S]                   wait until a dialog is on screen
    portal_dialog.py gone [--timeout S]                    wait until no dialog is on screen

Prints "answered" once the button was pressed, or "no dialog" (exit 1).
"""
import os
import subprocess
import sys
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def nodes(root):
    out, stack = [], [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        out.append(node)
        try:
            stack.extend(node.get_child_at_index(i) for i in range(node.get_child_count() - 1, -1, -1))
        except Exception:  # a node that went away while the dialog opened
            pass
    return out


def press(node):
    actions = node.get_action_iface()
    if not actions:
        return False
    names = [actions.get_action_name(i) for i in range(actions.get_n_actions())]
    for wanted in ("click", "activate", "toggle", "press"):
        if wanted in names:
            return actions.do_action(names.index(wanted))
    return bool(names) and actions.do_action(0)


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:  # gone
        return False


def press_until_gone(window, button, timeout=10):
    """Presses until the dialog has closed: a press that came while the dialog was still being
    built does nothing."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        press(button)
        for _ in range(20):
            if not showing(window):
                return True
            time.sleep(0.1)
    return False


# KDE's cards for what can be shared that are not a screen of the desktop.
KDE_SYNTHETIC = ("New Virtual Output", "Rectangular Region", "Full Workspace")


def kde_pick_screen(app):
    """KDE's dialog shows the desktop's screens as cards that offer the accessibility interface
    neither an action nor a selection: they are clicked as a person would, with KWin's fake
    input (the session puts the dialog at the desktop's origin, so the card's place in its window
    is its place on the desktop)."""
    pointer = (os.environ.get("QUELTO_KWIN_FAKE_INPUT") or "").split()
    if not pointer:
        return False
    for node in nodes(app):
        if node.get_role_name() != "list item":
            continue
        labels = [child.get_name() or "" for child in nodes(node) if child.get_role_name() == "label"]
        if any(label in KDE_SYNTHETIC for label in labels):
            continue
        box = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
        subprocess.run([pointer[0], "click", str(box.x + box.width // 2), str(box.y + box.height // 2)], check=False)
        return True
    return False


def dialog(timeout):
    """The dialog's window and its Share button, once the dialog is on screen. A dialog answered
    before may linger in the tree: only a window that is showing counts (GTK marks the window,
    not the controls inside it)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or "portal" not in (app.get_name() or "").lower():
                continue
            for j in range(app.get_child_count()):
                window = app.get_child_at_index(j)
                if window is None or not showing(window):
                    continue
                for node in nodes(window):
                    try:
                        if node.get_role_name() in ("push button", "button") and (node.get_name() or "").endswith("Share"):
                            return window, node
                    except Exception:
                        pass
        time.sleep(0.1)
    return None, None


def main():
    mode = sys.argv[1]
    timeout = float(sys.argv[sys.argv.index("--timeout") + 1]) if "--timeout" in sys.argv else 30
    if mode == "gone":
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if dialog(0.1)[1] is None:
                print("gone", flush=True)
                return 0
            time.sleep(0.1)
        print("dialog stayed", flush=True)
        return 1
    app, share = dialog(timeout)
    if mode == "shown":
        print("shown" if share is not None else "no dialog", flush=True)
        return 0 if share is not None else 1
    if share is None:
        print("no dialog", flush=True)
        return 1
    time.sleep(0.3)  # the dialog's rows arrive just after its buttons
    everything = nodes(app)
    if mode == "cancel":
        for node in everything:
            if node.get_role_name() in ("push button", "button") and (node.get_name() or "").endswith("Cancel"):
                gone = press_until_gone(app, node)
                print("answered" if gone else "dialog stayed", flush=True)
                return 0 if gone else 1
        print("no cancel button", flush=True)
        return 1
    # KDE's Share is enabled from the start and shares nothing until a card is chosen.
    if not any(node.get_role_name() == "list" for node in everything) and kde_pick_screen(app):
        time.sleep(0.3)
    # Share is enabled once a monitor is chosen; the list may come late on a busy machine.
    end = time.monotonic() + timeout
    while not share.get_state_set().contains(Atspi.StateType.SENSITIVE) and time.monotonic() < end:
        for node in nodes(app):
            if node.get_role_name() == "list" and node.get_child_count() > 0:
                selection = node.get_selection_iface()
                if not (selection and selection.select_child(0)):
                    press(node.get_child_at_index(0))
                break
        time.sleep(0.3)
    if "--allow-input" in sys.argv:
        # The remote-desktop dialog has input off; a busy machine may show the box late, and the
        # box takes a moment to change: Share waits until it is on.
        end = time.monotonic() + timeout
        pressed = 0.0
        while time.monotonic() < end:
            boxes = [node for node in nodes(app) if node.get_role_name() == "check box"
                     and "allow remote interaction" in (node.get_name() or "").lower()]
            if boxes and boxes[0].get_state_set().contains(Atspi.StateType.CHECKED):
                break
            if boxes and time.monotonic() - pressed > 3:  # once, unless it did not take
                press(boxes[0])
                pressed = time.monotonic()
            time.sleep(0.2)
        else:
            print("input not allowed", flush=True)
            return 1
    if not press_until_gone(app, share):
        print("dialog stayed", flush=True)
        return 1
    print("answered", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
