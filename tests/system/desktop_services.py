"""A desktop's notification service and system tray host, on one machine's session bus, for the
tests to see what the program shows there and to click it as a person would.

Commands, one JSON line each on standard input, each answered by one JSON line:
  {"op": "notifications"}                 -> every Notify call so far, with "closed" when withdrawn
  {"op": "invoke", "id": N, "action": A}  -> the user clicked action A of notification N
  {"op": "tray"}                          -> the registered tray items: their properties and menu
  {"op": "tray_click", "label": L}        -> the user chose the tray menu item labelled L
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

NOTIFICATIONS = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""

WATCHER = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg direction="in" type="s"/></method>
    <method name="RegisterStatusNotifierHost"><arg direction="in" type="s"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

lock = threading.Lock()
notifications = []
items = []  # (bus name, object path) of each registered tray item


def on_notifications(connection, sender, path, interface, method, parameters, invocation):
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
        with lock:
            number = replaces if replaces else len(notifications) + 1
            notifications.append({"id": number, "app": app, "summary": summary, "body": body,
                                  "actions": actions, "hints": {k: str(v) for k, v in hints.items()},
                                  "timeout": timeout, "closed": False})
        invocation.return_value(GLib.Variant("(u)", (number,)))
    elif method == "CloseNotification":
        (number,) = parameters.unpack()
        with lock:
            for entry in notifications:
                if entry["id"] == number:
                    entry["closed"] = True
        connection.emit_signal(None, path, interface, "NotificationClosed", GLib.Variant("(uu)", (number, 3)))
        invocation.return_value(None)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("test-notifications", "quelto", "1", "1.2")))


def on_watcher(connection, sender, path, interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = parameters.unpack()
        # The argument is the item's bus name, or its object path on the caller's name.
        entry = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        with lock:
            items.append(entry)
        connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", ("%s%s" % entry,)))
    invocation.return_value(None)


def watcher_property(connection, sender, path, interface, name):
    with lock:
        registered = ["%s%s" % entry for entry in items]
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", registered),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


def menu_entries(layout):
    number, properties, children = layout
    entries = []
    if "label" in properties:
        entries.append({"id": number, "label": properties["label"].replace("_", ""),
                        "enabled": properties.get("enabled", True),
                        "visible": properties.get("visible", True)})
    for child in children:
        entries += menu_entries(child)
    return entries


def tray(bus):
    found = []
    with lock:
        registered = list(items)
    for name, path in registered:
        properties = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                                   GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                                   Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        menu = []
        if properties.get("Menu"):
            layout = bus.call_sync(name, properties["Menu"], "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                                   5000, None).unpack()[1]
            menu = menu_entries(layout)
        tooltip = properties.get("ToolTip")
        found.append({"name": name, "path": path, "title": properties.get("Title", ""),
                      "status": properties.get("Status", ""),
                      "tooltip": tooltip[2] if tooltip else "", "menu": menu})
    return found


def serve(bus):
    for line in sys.stdin:
        command = json.loads(line)
        reply = {"ok": True}
        try:
            if command["op"] == "notifications":
                with lock:
                    reply["notifications"] = list(notifications)
            elif command["op"] == "invoke":
                bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", GLib.Variant("(us)", (command["id"], command["action"])))
            elif command["op"] == "tray":
                reply["items"] = tray(bus)
            elif command["op"] == "tray_click":
                reply["ok"] = False
                for item in tray(bus):
                    for entry in item["menu"]:
                        if entry["label"] == command["label"]:
                            menu_path = bus.call_sync(
                                item["name"], item["path"], "org.freedesktop.DBus.Properties", "Get",
                                GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                                Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
                            bus.call_sync(item["name"], menu_path, "com.canonical.dbusmenu", "Event",
                                          GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)),
                                          None, Gio.DBusCallFlags.NONE, 5000, None)
                            reply["ok"] = True
            else:
                reply = {"ok": False, "error": "unknown op"}
        except Exception as error:  # report and go on, as the accessibility agent does
            reply = {"ok": False, "error": repr(error)}
        print(json.dumps(reply, ensure_ascii=False), flush=True)
    loop.quit()


def main():
    global loop
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    notification_node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS)
    watcher_node = Gio.DBusNodeInfo.new_for_xml(WATCHER)
    bus.register_object("/org/freedesktop/Notifications", notification_node.interfaces[0], on_notifications, None, None)
    bus.register_object("/StatusNotifierWatcher", watcher_node.interfaces[0], on_watcher, watcher_property, None)
    loop = GLib.MainLoop()
    owned = []

    def acquired(connection, name):
        owned.append(name)
        if len(owned) == 2:
            print(json.dumps({"ok": True}), flush=True)
            threading.Thread(target=serve, args=(bus,), daemon=True).start()

    for name in ("org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"):
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, None)
    loop.run()


if __name__ == "__main__":
    main()
