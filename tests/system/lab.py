"""Machines for whole-program tests: each with its own X display, D-Bus session, home folder,
clipboard and (optionally) network namespace, running its own quelto-remote that the test drives
through the accessibility tree, the pointer and the keyboard."""
import json
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("QUELTO_BIN", os.path.join(HERE, "..", "..", "build", "bin"))


class Driven:
    """A running quelto-remote driven through an agent that speaks the accessibility agent's JSON lines."""

    def ask(self, op, **arguments):
        arguments["op"] = op
        self.agent.stdin.write(json.dumps(arguments, ensure_ascii=False) + "\n")
        self.agent.stdin.flush()
        return json.loads(self.agent.stdout.readline())

    def texts(self):
        return self.ask("texts")["texts"]

    def shows(self, text, timeout=10):
        return self.ask("wait", text=text, timeout=timeout)["ok"]

    def press(self, name, role=None, timeout=10):
        # A dialog that has just appeared is still opening.
        time.sleep(0.3)
        return self.ask("press", name=name, role=role, timeout=timeout)["ok"]

    def centre_of(self, name, role=None):
        reply = self.ask("extents", name=name, role=role)
        if not reply["ok"]:
            return None
        x, y, width, height = reply["box"]
        return x + width // 2, y + height // 2

    def shown_menu_items(self):
        return [m["name"] for m in self.ask("menus", showing=True)["menus"] if m["role"] == "menu item"]

    def menu_command(self, menu, item):
        """Opens a menu of the menu bar with the mouse and clicks one of its items."""
        self.click_at(*self.centre_of(menu, "menu bar"))
        point = self.shows(item, timeout=5) and self.centre_of(item, "menu item")
        if not point:
            return False
        self.click_at(*point)
        return self.ask("gone", text=item, timeout=5)["ok"]

    def context_command(self, field, item):
        """Right-clicks a text field and clicks one item of the menu that opens; returns the items
        that the menu showed (None when it showed no such item)."""
        # Where the text is on screen: a long one in a scrolled box reaches beyond it.
        reply = self.ask("extents", name=field, visible=True)
        if not reply["ok"]:
            return None
        x, y, width, height = reply["box"]
        x, y = x + width // 2, y + height // 2
        self.run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "3")
        if not self.shows(item, timeout=5):
            return None
        shown = self.shown_menu_items()
        self.click_at(*self.centre_of(item, "menu item"))
        return shown if self.ask("gone", text=item, timeout=5)["ok"] else None


class Machine(Driven):
    def __init__(self, name, width=1440, height=900, netns=None, env=None, trust=None):
        self.name = name
        self.netns = netns
        # A folder of certificates that replaces the machine's system trust store.
        self.trust = trust
        self.root = tempfile.mkdtemp(prefix="quelto-%s-" % name)
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.extra_env = env or {}
        self.processes = []
        self.app = None
        self.agent = None
        self._start_display(width, height)
        self._start_bus()

    # --- the machine ---------------------------------------------------------------------
    def _start_display(self, width, height):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.processes.append(xvfb)
        self.display = ":" + number.decode().strip()

    def start_window_manager(self):
        """A desktop's window manager (Openbox): stacking, full screen and attention as a person's
        desktop has them. Machines without one still show windows, as Xvfb alone does."""
        manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(manager)
        end = time.time() + 10
        while time.time() < end:
            if b"window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False).stdout:
                return
            time.sleep(0.1)
        raise RuntimeError("the window manager did not start")

    def start_desktop_services(self):
        """A notification service and a system tray host on this machine's bus; start them before
        the program, which looks for a tray when it starts."""
        services = DesktopServices(self)
        self.processes.append(services.process)
        return services

    def _start_bus(self):
        address = "unix:path=" + os.path.join(self.runtime, "bus")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                                "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=self._base_env())
        bus.stdout.readline()
        bus.stdout.close()
        self.processes.append(bus)
        self.bus = address
        # The accessibility bus comes up on demand; bring it up before any program asks for it,
        # so a program that starts while it is still coming up does not miss it.
        env = self._base_env()
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                        "org.a11y.Bus.GetAddress"], env=env, capture_output=True, timeout=30)

    def _base_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "QT_", "WAYLAND"))}
        env.update({"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime, "LANG": "C.UTF-8"})
        return env

    @property
    def env(self):
        env = self._base_env()
        env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_QPA_PLATFORM": "xcb",
            "QUELTO_STUN_URL": "",
            "QUELTO_RELAY_URL": "",
        })
        env.update(self.extra_env)
        return env

    def run(self, *command, input=None, check=True):
        """Runs an X tool (xdotool, xclip, import) on this machine's display."""
        return subprocess.run(list(command), env=self.env, input=input, capture_output=True, check=check, timeout=30)

    # --- the program -----------------------------------------------------------------------
    def launch(self):
        command = [os.path.join(BIN, "quelto-remote")]
        if self.netns:
            command = ["ip", "netns", "exec", self.netns] + command
        if self.trust:
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" /etc/ssl/certs && exec "$@"', self.trust] + command
        self.log = open(os.path.join(self.root, "app.log"), "wb")
        self.app = subprocess.Popen(command, env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.agent = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "atspi_agent.py"), str(self.app.pid)],
                                      env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
        hello = json.loads(self.agent.stdout.readline() or '{"ok": false}')
        if not hello["ok"]:
            # Say whether the program was still running and what it printed, for the next one
            # who meets this.
            self.log.flush()
            with open(os.path.join(self.root, "app.log"), "rb") as log:
                printed = log.read()[-2000:].decode("utf-8", "replace")
            raise RuntimeError("%s: the program did not appear in the accessibility tree (%s); it printed: %s"
                               % (self.name, "still running" if self.app.poll() is None
                                  else "exited with %s" % self.app.returncode, printed or "nothing"))
        self.window = self.wait_window()
        return self

    def wait_window(self, title="Quelto远控 0.5.2 · 桌面测试版", timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            found = self.run("xdotool", "search", "--name", "^%s$" % title, check=False).stdout.split()
            if found:
                return found[0].decode()
            time.sleep(0.1)
        raise RuntimeError("no window titled " + title)

    def geometry(self):
        out = self.run("xdotool", "getwindowgeometry", "--shell", self.window).stdout.decode()
        values = dict(line.split("=") for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def focus(self):
        self.run("xdotool", "windowfocus", "--sync", self.window, check=False)

    def key(self, *keys):
        self.focus()
        self.run("xdotool", "key", "--clearmodifiers", *keys)

    def click_at(self, x, y):
        self.run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def map_characters(self, characters):
        """Gives each character a key of this display's keyboard, as an input method would, so that
        typing it needs no mapping change that a busy program could read too late."""
        table = self.run("xmodmap", "-pke").stdout.decode().splitlines()
        free = [int(line.split()[1]) for line in table if line.split("=")[1].strip() == ""]
        commands = []
        for character in characters:
            keycode = free.pop()
            commands += ["-e", "keycode %d = U%04X" % (keycode, ord(character))]
        self.run("xmodmap", *commands)

    def set_clipboard(self, text):
        # xclip stays behind to serve the selection: it must not hold our pipes.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], env=self.env, input=text.encode(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=30)

    def clipboard(self):
        return self.run("xclip", "-selection", "clipboard", "-o", check=False).stdout.decode()

    def screenshot(self, path):
        self.run("import", "-window", "root", path)

    def wait_exit(self, timeout=10):
        try:
            return self.app.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop_app(self):
        for process in (self.agent, self.app):
            if process and process.poll() is None:
                process.kill()
            if process:
                process.wait()
        if self.agent:
            self.agent.stdin.close()
            self.agent.stdout.close()
        if self.app:
            self.log.close()
        self.agent = self.app = None

    def close(self):
        self.stop_app()
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            for pipe in (process.stdin, process.stdout):
                if pipe:
                    pipe.close()
        shutil.rmtree(self.root, ignore_errors=True)


class DesktopServices:
    """desktop_services.py on one machine, asked in its JSON lines."""

    def __init__(self, machine):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "desktop_services.py")],
                                        env=machine.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
        if not json.loads(self.process.stdout.readline() or '{"ok": false}')["ok"]:
            raise RuntimeError("the desktop services did not start")

    def ask(self, op, **arguments):
        arguments["op"] = op
        self.process.stdin.write(json.dumps(arguments, ensure_ascii=False) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def notifications(self):
        return self.ask("notifications")["notifications"]

    def tray(self):
        return self.ask("tray")["items"]
