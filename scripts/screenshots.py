"""Drives quelto-remote on Xvfb displays into the screens the README shows, and captures them."""
import base64
import gzip
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from lab import Machine  # noqa: E402

OUT = sys.argv[1]


def window_shot(machine, name):
    time.sleep(0.6)  # let opening animations finish
    path = os.path.join(OUT, name)
    machine.run("import", "-window", machine.window, path)
    print("wrote", path)


def without_paths(text):
    """The same direct invitation with its paths removed: the guest must take the offer road."""
    body = text[len("QL4-"):]
    data = json.loads(gzip.decompress(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4))))
    data["paths"] = []
    packed = gzip.compress(json.dumps(data, separators=(",", ":")).encode(), mtime=0)
    return "QL4-" + base64.urlsafe_b64encode(packed).decode().rstrip("=")


wide = Machine("shots-wide", 1440, 900)
narrow = Machine("shots-narrow", 720, 1000)
try:
    wide.launch()
    window_shot(wide, "workbench-wide.png")
    narrow.launch()
    window_shot(narrow, "workbench-narrow.png")

    wide.press("配对服务设置")
    wide.shows("配对服务地址")
    window_shot(wide, "service-setup.png")
    wide.key("Escape")

    # The menus: the 编辑 menu with its shortcuts, a text field's own menu.
    wide.ask("focus", name="连接码或邀请", role="text")
    wide.run("xdotool", "type", "quelto://join/?via=pair.example.com#ABCD-2345-EFGH-6789")
    wide.key("ctrl+a")
    wide.click_at(*wide.centre_of("编辑", "menu bar"))
    wide.shows("全选")
    window_shot(wide, "edit-menu.png")
    wide.key("Escape")
    x, y = wide.centre_of("连接码或邀请", "text")
    wide.run("xdotool", "mousemove", "--sync", str(x - 150), str(y), "click", "3")
    wide.shows("剪切")
    window_shot(wide, "context-menu.png")
    wide.key("Escape")
    wide.key("ctrl+a")
    wide.key("BackSpace")
    wide.run("xdotool", "mousemove", "1000", "700")

    # The host's invitation, copied by itself.
    wide.press("共享并复制邀请")
    if wide.shows("邀请已复制，粘贴到聊天里发给对方即可。", timeout=30):
        window_shot(wide, "share-copied.png")
        invitation = wide.clipboard()
        # The guest answers the offer: its receipt waits to be copied by hand.
        narrow.set_clipboard(without_paths(invitation))
        narrow.press("粘贴并连接")
        if narrow.shows("把回执发给机主", timeout=30):
            window_shot(narrow, "receipt-not-copied.png")
            narrow.press("显示原文")
            narrow.press("复制回执")
            narrow.shows("已复制")
            window_shot(narrow, "receipt-copied.png")
finally:
    wide.close()
    narrow.close()
