"""Whole sessions with one side on a headless Wayland desktop (GNOME; KDE Plasma for a guest), the other on an X display,
each in its own network: a Wayland host (the portal asks the host, PipeWire brings the picture)
and a Wayland guest (the desktop's own shortcuts held back while its keys go to the host)."""
import hashlib
import json
import os
import subprocess
import time
import unittest

from lab import BIN, HERE, Driven
from roads import SCREEN, HostScreen, colour_at, screen_shaped, shown_size, view_box
from test_roads import SessionSteps, lands_in, shown_on_host

SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
# The picture client's four quadrants. The desktop places the application's window near the top
# left (from 50, 50 to about 1100, 870): the corners and the right edge stay clear of it.
# Below the top edge: on Wayland the desktop, not the program, places the sharing indicator, and
# it may put it in a top corner.
CORNERS = {(20, 120): (220, 30, 30), (SCREEN[0] - 20, 120): (30, 200, 40),
           (20, SCREEN[1] - 20): (30, 40, 220), (SCREEN[0] - 20, SCREEN[1] - 20): (240, 240, 240)}
CLICKED = (1300, 300)


# Keysyms of the desktop's virtual keyboard.
ALT, SUPER, TAB = 0xFFE9, 0xFFEB, 0xFF09


def tapped(*keysyms):
    """The keys go down in order and come up in reverse: a combination as a hand makes it."""
    return [[k, True] for k in keysyms] + [[k, False] for k in reversed(keysyms)]


class WaylandMachine(Driven):
    """A machine with its own Wayland desktop in its own network, driven by wayland_machine.py."""

    def __init__(self, netns, log, role, desktop="gnome"):
        self.log = open(log, "wb")
        # On KDE the tests' pointer and keyboard are KWin's fake input, which the session grants.
        command = ["ip", "netns", "exec", netns, "env", "QUELTO_KWIN_FAKE_INPUT=" + os.path.join(BIN, "kwin_fake_input"),
                   os.path.join(SOURCE, "scripts", "wayland-session"), "--desktop", desktop,
                   "--monitor", "%dx%d" % SCREEN, "/usr/bin/python3", os.path.join(HERE, "wayland_machine.py"), BIN, SOURCE,
                   role]
        self.agent = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                      text=True, encoding="utf-8")
        hello = json.loads(self.agent.stdout.readline() or '{"ok": false}')
        if not hello["ok"]:
            self.close()
            raise RuntimeError("the Wayland %s did not come up: %s" % (role, hello))

    def events(self):
        return self.ask("events")["events"]

    def set_clipboard(self, text):
        if not self.ask("offer", text=text)["ok"]:
            raise RuntimeError("the desktop's clipboard could not be set")

    def close(self):
        if self.agent.poll() is None:
            self.agent.stdin.close()
            try:
                self.agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        self.agent.stdout.close()
        self.log.close()


class WaylandHostRoad(SessionSteps, unittest.TestCase):
    def told_of_clipboard(self, host):
        # A Wayland host shares no clipboard, and does not say it would.
        self.assertNotIn(self.CLIPBOARD_TOLD, host.texts())

    def allowing(self, host, control):
        # The desktop asks the host once more, in its own dialog, for the screen and the input.
        self.assertTrue(host.ask("answer", how=["share", "--allow-input"] if control else ["share"])["ok"])

    def invitation(self, host):
        self.assertTrue(host.press("共享并复制邀请"))
        self.assertTrue(host.shows("邀请已复制，粘贴到聊天里发给对方即可。", timeout=40), host.texts())
        clipboard = host.ask("clipboard")
        self.assertTrue(clipboard["ok"], "nothing on the host's clipboard")
        return clipboard["text"]

    def test_direct_invitation_to_a_wayland_host(self):
        lab = self.lab()
        host = WaylandMachine(lab.name + "-a", os.path.join(lab.folder, "wayland-host.log"), "host")
        self.addCleanup(host.close)
        guest = lab.machine("guest")
        self.addCleanup(guest.close)
        guest.launch()

        invitation = self.invitation(host)
        self.assertTrue(invitation.startswith("QL4-"), invitation)
        requested = self.request(guest, invitation)
        box = self.grant(host, guest, "wayland", requested)
        self.assertTrue(host.ask("answered")["ok"], "the portal's dialog was not answered")
        self.assertTrue(screen_shaped(shown_size(guest.texts(), "设备直连")), guest.texts())
        # The clipboard is not shared from a Wayland desktop, and the host is told why.
        self.assertTrue(host.shows("这台电脑的桌面（Wayland）只让前台窗口读写剪贴板，本次会话不共享剪贴板。"), host.texts())
        self.assertNotIn("共享剪贴板", host.texts())
        self.assertNotIn("剪贴板同步中", guest.texts())

        # The guest sees the host's desktop.
        time.sleep(0.8)  # the view's opening animation
        box = view_box(guest)
        path = os.path.join(guest.root, "view.png")
        guest.screenshot(path)
        bx, by, bw, bh = box
        for (hx, hy), expected in CORNERS.items():
            seen = colour_at(path, bx + hx / SCREEN[0] * bw, by + hy / SCREEN[1] * bh)
            self.assertLessEqual(max(abs(a - b) for a, b in zip(seen, expected)), 40, ((hx, hy), seen, expected))

        # A click lands where the guest pointed, and then typed keys reach the clicked window.
        gx, gy = self.guest_point(box, *CLICKED)
        guest.click_at(gx, gy)
        expected = shown_on_host(box, gx, gy)
        presses = []
        end = time.time() + 10
        while time.time() < end and not presses:
            presses = [e for e in host.events() if e.startswith("press ")]
            time.sleep(0.1)
        self.assertEqual(len(presses), 1, host.events())
        x, y = map(int, presses[0].split()[1:])
        self.assertTrue(lands_in((x, y), expected), (presses, expected))
        guest.run("xdotool", "type", "--delay", "120", "ab")
        guest.run("xdotool", "key", "Return")
        typed = ""
        end = time.time() + 15
        while time.time() < end and not typed.endswith("\r"):
            keys = [e.split()[2] for e in host.events() if e.startswith("key ")]
            typed = "".join(bytes.fromhex(k).decode("utf-16-be") for k in keys if k != "-")
            time.sleep(0.1)
        self.assertEqual(typed, "ab\r", host.events())

        # A file from the guest is offered on the Wayland host, accepted there and saved whole.
        path = self.make_file(guest, "驱动.bin", 900_000)
        name = self.offer_file(guest, host, path)
        self.assertTrue(host.press("接收 " + name))
        with open(path, "rb") as sent:
            digest = hashlib.sha256(sent.read()).hexdigest()
        self.assertTrue(self.until(lambda: host.ask("received")["files"].get(name) == digest, timeout=30),
                        host.ask("received"))
        self.assertTrue(guest.shows("已发送 · 900 KB"), guest.texts())

        # The guest ends it: the host is back, and soon the desktop no longer streams the screen
        # (the host's desktop side lets go once no frame was asked for a while).
        self.end_from_guest(host, guest, "10.77.0.2", "设备直连")
        end = time.time() + 40
        while time.time() < end and host.ask("streamed")["streamed"]:
            time.sleep(0.2)
        self.assertFalse(host.ask("streamed")["streamed"])
        self.assertTrue(host.ask("alive")["ok"])


class WaylandGuestRoad(SessionSteps, unittest.TestCase):
    def test_a_wayland_guest_sends_the_desktops_own_shortcuts_to_the_host(self):
        self.guest_road("gnome")

    def test_a_guest_on_kde_plasma_sends_its_shortcuts_to_the_host(self):
        self.guest_road("kde")

    def guest_road(self, desktop):
        lab = self.lab()
        host = lab.machine("host")
        self.addCleanup(host.close)
        screen = HostScreen(host)
        host.launch()
        guest = WaylandMachine(lab.name + "-b", os.path.join(lab.folder, "wayland-guest-%s.log" % desktop), "guest", desktop)
        self.addCleanup(guest.close)

        # The invitation comes from the Wayland desktop's clipboard, put there by another program.
        requested = self.request(guest, self.share(host, "wayland guest"))
        self.grant(host, guest, "wayland guest", requested)
        # The header says the clipboard is shared (in full screen the header hides).
        self.assertTrue(guest.shows("剪贴板同步中"), guest.texts())
        # In full screen the window's own coordinates are the screen's (a program on Wayland is
        # not told where its window is).
        self.assertTrue(guest.press("全屏（F11）"))
        self.assertTrue(self.until(lambda: guest.ask("extents", name="机主的屏幕 · ", prefix=True).get("box")
                                   == [0, 0, SCREEN[0], SCREEN[1]]), guest.texts())
        time.sleep(0.8)  # the view's opening animation
        box = view_box(guest)

        # A click on the recorder gives the view, and on the host the recorder, the keyboard.
        gx, gy = self.guest_point(box, 90, 450)
        self.assertTrue(guest.ask("click", x=gx, y=gy)["ok"])
        self.assertTrue(self.until(lambda: any("click" in e for e in screen.events())), screen.events())
        self.assertTrue(lands_in(next(e["click"] for e in screen.events() if "click" in e), shown_on_host(box, gx, gy)))

        # The clipboard goes both ways from a guest on Wayland too (the desktop gives the
        # clipboard to the focused window only: the program's, here).
        guest.set_clipboard("copied on a Wayland desktop")
        self.assertTrue(self.until(lambda: host.clipboard() == "copied on a Wayland desktop"), host.clipboard())
        host.set_clipboard("copied on the host")
        self.assertTrue(self.until(lambda: guest.ask("clipboard").get("text") == "copied on the host", timeout=20))
        # Reading it took the focus for a moment: a click gives it back to the view.
        self.assertTrue(guest.ask("click", x=gx, y=gy)["ok"])
        self.assertTrue(self.until(lambda: sum(1 for e in screen.events() if "click" in e) == 2), screen.events())

        # Alt+Tab and Super+S reach the host, not the guest's desktop: the next letter still goes
        # to the view, so the desktop switched no window.
        guest.ask("keys", keys=tapped(ALT, TAB))
        guest.ask("keys", keys=tapped(SUPER, ord("s")))
        guest.ask("keys", keys=tapped(ord("b")))
        self.assertTrue(self.until(lambda: {"char": "b"} in screen.events()), (screen.events(), guest.events()))
        events = screen.events()
        self.assertIn({"key": "tab", "mods": ["alt"]}, events)
        self.assertIn({"char": "s", "mods": ["super"]}, events)
        self.assertEqual([e for e in guest.events() if e.startswith("key ")], [])
        # Super alone too (the launcher), pressed and let go on the host by itself: the letter
        # after it comes with nothing held.
        guest.ask("keys", keys=tapped(SUPER))
        guest.ask("keys", keys=tapped(ord("d")))
        self.assertTrue(self.until(lambda: any(e.get("char") == "d" for e in screen.events())), screen.events())
        events = screen.events()
        self.assertEqual(sum(1 for e in events if e == {"keysym": SUPER}), 2, events)  # with S, then alone
        self.assertIn({"char": "d"}, events)
        self.assertEqual([e for e in guest.events() if e.startswith("key ")], [])

        # With 发送快捷键 off the desktop has its shortcuts back: Alt+Tab switches to the other
        # window, which gets the next letter; the host gets neither.
        guest.ask("move", x=SCREEN[0] // 2, y=1)  # the top edge brings the header back
        self.assertTrue(guest.press("发送快捷键"))
        guest.ask("keys", keys=tapped(ALT, TAB))
        guest.ask("keys", keys=tapped(ord("c")))
        # Had Alt+Tab gone to the view, the letter would have followed it there.
        self.assertTrue(self.until(lambda: any(e.startswith("key ") for e in guest.events())), guest.events())
        self.assertEqual([e for e in screen.events()[len(events):] if e.get("key") == "tab" or e.get("char") == "c"],
                         [], screen.events())

        # The pointer at the top edge keeps the full-screen header there for its 结束连接.
        guest.ask("move", x=SCREEN[0] // 2, y=1)
        self.end_from_guest(host, guest, "10.77.0.2", "设备直连")


if __name__ == "__main__":
    unittest.main()
