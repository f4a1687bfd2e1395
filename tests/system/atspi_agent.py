#!/usr/bin/python3
"""Drives one running quelto-remote through its accessibility tree, as assistive technology does.

Runs inside one machine's session (its D-Bus session bus and display) and answers JSON commands
on standard input, one per line, with one JSON line each:
  {"op": "texts"}                       -> visible names and texts of the program's window
  {"op": "press", "name": N, "role": R} -> presses the showing control named N (role optional),
                                           once it is enabled
  {"op": "wait", "text": T, "timeout": S} -> waits until T is showing
  {"op": "gone", "text": T, "timeout": S} -> waits until T is no longer showing
  {"op": "focus", "name": N}            -> gives the named control the keyboard focus
  {"op": "extents", "name": N, "visible": B, "prefix": P} -> screen rectangle of the named
                                           showing control (only its part inside its ancestors
                                           when B; the first whose name begins with N when P)
  {"op": "menus", "showing": B}         -> the menu bar's menus and their items (only those on
                                           screen when B)
"""
import json
import sys
import time

import pyatspi

PID = int(sys.argv[1])


def application():
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == PID:
                return app
        except Exception:
            continue
    return None


def showing(node):
    try:
        states = node.getState()
        return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def walk(node, visit, depth=0, only_showing=True):
    if node is None or depth > 40:
        return
    try:
        children = list(node)
    except Exception:
        return
    for child in children:
        if child is None:
            continue
        if only_showing and not showing(child):
            continue
        visit(child)
        walk(child, visit, depth + 1, only_showing)


def texts(app):
    found = []

    def visit(node):
        for value in (node.name, node.description):
            if value:
                found.append(value)
        try:
            text = node.queryText()
            content = text.getText(0, text.characterCount)
            if content:
                found.append(content)
        except Exception:
            pass

    walk(app, visit)
    return found


def enabled(node):
    try:
        return node.getState().contains(pyatspi.STATE_ENABLED)
    except Exception:
        return False


def find(app, name, role=None, prefix=False, usable=False):
    result = []

    def visit(node):
        if result:
            return
        named = node.name.startswith(name) if prefix else node.name == name
        if named and (role is None or node.getRoleName() == role) and (not usable or enabled(node)):
            result.append(node)

    walk(app, visit)
    return result[0] if result else None


def press(node):
    actions = node.queryAction()
    for i in range(actions.nActions):
        if actions.getName(i) in ("Press", "press", "click", "Toggle"):
            actions.doAction(i)
            return True
    return False


def menus(app, only_showing=False):
    result = []

    def visit(node):
        role = node.getRoleName()
        if role in ("menu", "menu item") or (role == "menu bar" and node.name):
            result.append({"role": role, "name": node.name})

    walk(app, visit, only_showing=only_showing)
    return result


def until(predicate, timeout):
    end = time.time() + timeout
    while True:
        value = predicate()
        if value or time.time() > end:
            return value
        time.sleep(0.1)


def main():
    # A cold accessibility bus on a busy machine can take a while to list a new program.
    app = until(application, 40)
    print(json.dumps({"ok": bool(app)}), flush=True)
    if not app:
        return
    for line in sys.stdin:
        command = json.loads(line)
        op = command["op"]
        reply = {"ok": True}
        try:
            if op == "texts":
                reply["texts"] = texts(app)
            elif op == "press":
                # As a person would: a control that is there but not yet enabled is waited for.
                node = until(lambda: find(app, command["name"], command.get("role"), usable=True), command.get("timeout", 10))
                reply["ok"] = bool(node) and press(node)
            elif op == "wait":
                reply["ok"] = bool(until(lambda: command["text"] in texts(app), command.get("timeout", 10)))
            elif op == "gone":
                reply["ok"] = bool(until(lambda: command["text"] not in texts(app), command.get("timeout", 10)))
            elif op == "focus":
                node = until(lambda: find(app, command["name"], command.get("role")), command.get("timeout", 10))
                reply["ok"] = bool(node) and node.queryComponent().grabFocus()
            elif op == "extents":
                node = until(lambda: find(app, command["name"], command.get("role"), command.get("prefix", False)),
                             command.get("timeout", 10))
                if node:
                    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    x0, y0, x1, y1 = box.x, box.y, box.x + box.width, box.y + box.height
                    # What is on screen of it: a scrolled box's content reaches beyond its frame.
                    parent = node.parent if command.get("visible") else None
                    while parent is not None and parent.getRoleName() not in ("frame", "application"):
                        try:
                            outer = parent.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                            if outer.width > 0 and outer.height > 0:
                                x0, y0 = max(x0, outer.x), max(y0, outer.y)
                                x1, y1 = min(x1, outer.x + outer.width), min(y1, outer.y + outer.height)
                        except Exception:
                            pass
                        parent = parent.parent
                    reply["box"] = [x0, y0, max(0, x1 - x0), max(0, y1 - y0)]
                else:
                    reply["ok"] = False
            elif op == "menus":
                reply["menus"] = menus(app, command.get("showing", False))
            else:
                reply = {"ok": False, "error": "unknown op " + op}
        except Exception as error:  # the tree changes under us: report, do not die
            reply = {"ok": False, "error": repr(error)}
        print(json.dumps(reply, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
