"""The road matrix: two quelto-remote programs on two lab machines, driven as people drive them.
Each row is one whole session, checked from the invitation to the end."""
import filecmp
import json
import os
import time
import unittest

from roads import (RECORDER, SCREEN, SERVICE, HostScreen, Lab, colour_at, compare_picture, other_window, screen_shaped,
                   shown_size, view_box)

FIGURES = os.environ.get("QUELTO_ROAD_FIGURES")
TYPED = "ab中文😀"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def shown_on_host(box, gx, gy):
    """The host pixels, as a span on each axis, that the guest's screen pixel (gx, gy) shows."""
    bx, by, bw, bh = box
    return (((gx - bx) / bw * SCREEN[0], (gx + 1 - bx) / bw * SCREEN[0]),
            ((gy - by) / bh * SCREEN[1], (gy + 1 - by) / bh * SCREEN[1]))


def lands_in(seen, spans):
    """Whether the host pixel `seen` is one of those the spans cover (wholly or in part)."""
    return all(low - 1 < value < high for value, (low, high) in zip(seen, spans))


def size_text(size):
    """A size as the program writes it: 980 B, 1.5 MB, 700 KB."""
    if size < 1000:
        return "%d B" % size
    value, unit = float(size), -1
    while value >= 1000 and unit < 3:
        value /= 1000
        unit += 1
    return ("%.1f %s" if value < 100 else "%.0f %s") % (value, ["KB", "MB", "GB", "TB"][unit])


def record_figure(row, name, seconds):
    if FIGURES:
        with open(FIGURES, "a") as out:
            out.write(json.dumps({"row": row, "figure": name, "seconds": round(seconds, 3)}) + "\n")


class SessionSteps:
    """The pieces of a session, as people go through them; mixed into the road tests."""

    def lab(self, block=None, service=False):
        lab = Lab("qr%d" % (os.getpid() % 1000), block)
        self.addCleanup(lab.close)
        if service:
            lab.start_service()
        return lab

    def machines(self, lab, env=None, window_manager=(), desktop_services=()):
        host = lab.machine("host", env)
        self.addCleanup(host.close)
        guest = lab.machine("guest", env)
        self.addCleanup(guest.close)
        for machine in (host, guest):
            if machine.name in window_manager:
                machine.start_window_manager()
            if machine.name in desktop_services:
                machine.services = machine.start_desktop_services()
        screen = HostScreen(host)
        host.launch()
        guest.launch()
        return host, guest, screen

    def share(self, host, row):
        started = time.time()
        self.assertTrue(host.press("共享并复制邀请"))
        self.assertTrue(host.shows("邀请已复制，粘贴到聊天里发给对方即可。", timeout=40), host.texts())
        record_figure(row, "share to invitation on the clipboard", time.time() - started)
        return host.clipboard()

    def request(self, guest, invitation, access="申请操作"):
        guest.set_clipboard(invitation)
        self.assertTrue(guest.press(access))
        started = time.time()
        # The field is empty, also after an earlier request: a spent invitation does not stay.
        self.assertTrue(guest.press("粘贴并连接"), guest.texts())
        return started

    def grant(self, host, guest, row, requested, control=True):
        self.assertTrue(guest.shows("申请已送达，等待机主确认", timeout=60), guest.texts())
        record_figure(row, "paste to request delivered", time.time() - requested)
        # The guest always asks for control here; the host decides what it grants.
        self.assertTrue(host.shows("对方申请查看并操作", timeout=20), host.texts())
        self.told_of_clipboard(host)
        started = time.time()
        self.allowing(host, control)
        self.assertTrue(host.press("允许操作" if control else "允许只读"))
        self.assertTrue(guest.shows("机主已允许操作" if control else "机主已允许查看", timeout=20), guest.texts())
        box = None
        end = time.time() + 30
        while time.time() < end:
            if shown_size(guest.texts()):
                box = view_box(guest)
                break
            time.sleep(0.05)
        self.assertIsNotNone(box, guest.texts())
        record_figure(row, "allow to first frame", time.time() - started)
        # The host's indicator, above its windows, says what the guest may do.
        self.assertTrue(host.shows("对方正在操作你的电脑" if control else "对方正在查看你的屏幕"), host.texts())
        return box

    CLIPBOARD_TOLD = "允许操作后，两台电脑复制的文字会互相同步（密码管理器标为机密的内容除外），共享中可随时关闭。"

    def told_of_clipboard(self, host):
        """Before deciding, the host is told that control also shares the clipboard."""
        self.assertTrue(host.shows(self.CLIPBOARD_TOLD), host.texts())

    def allowing(self, host, control):
        """What the host's desktop needs just before the host allows (nothing on X11)."""

    def until(self, condition, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            if condition():
                return True
            time.sleep(0.1)
        return False

    def check_picture(self, guest, box):
        time.sleep(0.8)  # the view's opening animation
        box = view_box(guest)
        checked, wrong = compare_picture(guest, box, os.path.join(guest.root, "view.png"))
        self.assertGreaterEqual(checked, 8)
        self.assertEqual(wrong, [])
        return box

    def guest_point(self, box, host_x, host_y):
        bx, by, bw, bh = box
        return round(bx + (host_x + 0.5) / SCREEN[0] * bw), round(by + (host_y + 0.5) / SCREEN[1] * bh)

    def click_and_type(self, guest, screen, box, expect_input=True):
        target = (90, 450)
        gx, gy = self.guest_point(box, *target)
        guest.click_at(gx, gy)
        # Where the host must see it: on a host pixel that the guest's tapped screen pixel shows.
        expected = shown_on_host(box, gx, gy)
        if expect_input:
            # As a person does: type once the click has landed (it gives the recorder the focus).
            end = time.time() + 10
            while time.time() < end and not any("click" in e for e in screen.events()):
                time.sleep(0.05)
            time.sleep(0.2)
        guest.map_characters([c for c in TYPED if ord(c) > 0x7e])
        guest.run("xdotool", "type", "--delay", "120", TYPED)
        guest.run("xdotool", "key", "Return")
        if not expect_input:
            time.sleep(2)
            self.assertEqual(screen.events(), [])
            return
        end = time.time() + 15
        while time.time() < end:
            events = screen.events()
            if {"key": "enter"} in events:
                break
            time.sleep(0.1)
        events = screen.events()
        clicks = [e["click"] for e in events if "click" in e and e["button"] == 1]
        self.assertEqual(len(clicks), 1, events)
        self.assertTrue(lands_in(clicks[0], expected), (clicks, expected))
        self.assertEqual("".join(e["char"] for e in events if "char" in e), TYPED, events)
        self.assertIn({"key": "enter"}, events)

    def end_from_guest(self, host, guest, host_label, guest_label, access="可操作", row=None):
        time.sleep(0.3)  # as press() waits for a view that has just appeared
        started = time.time()
        self.assertTrue(guest.ask("press", name="结束连接", role=None, timeout=10)["ok"])
        # The end travels at once on every road: the host stops sharing within a second, not at
        # its silence limit.
        self.assertTrue(host.shows("邀请或会话已结束", timeout=30), host.texts())
        ended = time.time() - started
        record_figure(row, "guest end to host end", ended)
        self.assertLess(ended, 1.5, "the host saw the guest's end only after %.1f s" % ended)
        self.assertTrue(guest.shows("远程协助"))
        self.assertTrue(guest.shows("%s · %s" % (guest_label, access)), guest.texts())
        self.assertTrue(guest.shows("连接设备"))
        self.assertTrue(host.press("关闭"))
        self.assertTrue(host.shows("%s · %s" % (host_label, access)), host.texts())
        self.assertTrue(host.shows("本机共享"))

    @staticmethod
    def make_file(machine, name, size, sparse=False):
        """A file on `machine` to send: random bytes, or (sparse) a large one that costs no disk."""
        path = os.path.join(machine.home, name)
        with open(path, "wb") as out:
            if sparse:
                out.truncate(size)
            else:
                out.write(os.urandom(size))
        return path

    @staticmethod
    def received_folder(machine):
        return os.path.join(machine.home, "Downloads", "Quelto远控")

    def choose_file(self, machine, button, path):
        """The person presses `button` and, in the file dialog, types the file's path."""
        self.assertTrue(machine.press(button), machine.texts())
        self.assertTrue(machine.shows("选择要发送的文件"), machine.texts())
        time.sleep(0.4)  # the dialog opens animated; keys go to it once it is up
        machine.focus()
        machine.key("ctrl+l")
        machine.set_clipboard(path)
        time.sleep(0.2)
        machine.key("ctrl+a", "ctrl+v")
        time.sleep(0.2)
        machine.key("Return")
        self.assertTrue(machine.ask("gone", text="选择要发送的文件")["ok"], machine.texts())

    def offer_file(self, sender, receiver, path):
        """`sender` chooses the file; the receiver is asked. The file's name."""
        name = os.path.basename(path)
        self.choose_file(sender, "发送文件…" if sender.name == "host" else "发送文件", path)
        self.assertTrue(receiver.shows("接收 " + name, timeout=20), receiver.texts())
        return name

    def send_file(self, sender, receiver, path):
        """A whole file from one side to the other, accepted, verified where it landed."""
        name = self.offer_file(sender, receiver, path)
        self.assertTrue(receiver.press("接收 " + name))
        saved = os.path.join(self.received_folder(receiver), name)
        self.assertTrue(self.until(lambda: os.path.exists(saved), timeout=60), receiver.texts())
        self.assertTrue(filecmp.cmp(saved, path, shallow=False))
        self.assertTrue(receiver.shows("已保存为 " + name), receiver.texts())
        self.assertTrue(sender.shows("已发送 · " + size_text(os.path.getsize(path)), timeout=20), sender.texts())
        return saved

    def whole_session(self, row, host, guest, screen, invitation, guest_label, host_label, receipt=False):
        requested = self.request(guest, invitation)
        if receipt:
            self.assertTrue(guest.shows("把回执发给机主", timeout=40), guest.texts())
            self.assertTrue(guest.press("复制回执"))
            self.assertTrue(guest.shows("已复制"))
            receipt = guest.clipboard()
            # The receipt as text: read-only, its menu offers only 复制 and 全选.
            self.assertTrue(guest.press("显示原文"))
            guest.set_clipboard("something else")
            self.assertEqual(guest.context_command("邀请原文", "全选"), ["复制", "全选"])
            self.assertEqual(guest.context_command("邀请原文", "复制"), ["复制", "全选"])
            self.assertEqual(guest.clipboard(), receipt)
            host.set_clipboard(receipt)
            self.assertTrue(host.press("粘贴对方的回执"))
        box = self.grant(host, guest, row, requested)
        # The picture is made for the guest's view: the host's screen, in the view's own pixels.
        self.assertTrue(screen_shaped(shown_size(guest.texts(), guest_label)), guest.texts())
        box = self.check_picture(guest, box)
        # What an active session at the host's five frames per second costs each program.
        before = (cpu_seconds(host.app.pid), cpu_seconds(guest.app.pid), time.time())
        time.sleep(5)
        elapsed = time.time() - before[2]
        record_figure(row, "host CPU per second of session", (cpu_seconds(host.app.pid) - before[0]) / elapsed)
        record_figure(row, "guest CPU per second of session", (cpu_seconds(guest.app.pid) - before[1]) / elapsed)
        self.click_and_type(guest, screen, box)
        # The clipboard goes both ways on every road.
        guest.set_clipboard("从访客复制 %s" % row)
        self.assertTrue(self.until(lambda: host.clipboard() == "从访客复制 %s" % row), host.clipboard())
        host.set_clipboard("copied on the host, road %s" % row)
        self.assertTrue(self.until(lambda: guest.clipboard() == "copied on the host, road %s" % row), guest.clipboard())
        # A file each way on every road.
        self.send_file(guest, host, self.make_file(guest, "驱动 %s.bin" % row, 1_500_000))
        self.send_file(host, guest, self.make_file(host, "host-%s.log" % row, 700_000))
        self.end_from_guest(host, guest, host_label, guest_label, row=row)


class Roads(SessionSteps, unittest.TestCase):
    def test_1_direct_invitation_on_the_same_network(self):
        lab = self.lab()
        host, guest, screen = self.machines(lab)
        invitation = self.share(host, 1)
        self.assertTrue(invitation.startswith("QL4-"))
        self.whole_session(1, host, guest, screen, invitation, "设备直连", "10.77.0.2")

    def test_2_direct_paths_blocked_receipt_carried_back(self):
        lab = self.lab(block="tcp")
        host, guest, screen = self.machines(lab)
        invitation = self.share(host, 2)
        self.whole_session(2, host, guest, screen, invitation, "P2P 直连", "P2P 直连", receipt=True)

    def test_3_connection_code_through_the_pairing_service(self):
        lab = self.lab(service=True)
        host, guest, screen = self.machines(lab)
        for machine in (host, guest):
            self.assertTrue(machine.press("配对服务设置"))
            self.assertTrue(machine.shows("配对服务地址"))
            self.assertTrue(machine.ask("focus", name="配对服务地址", role="text")["ok"])
            machine.set_clipboard(SERVICE)
            machine.key("ctrl+v")
            self.assertTrue(machine.press("检测"))
            self.assertTrue(machine.shows("服务检测通过", timeout=20), machine.texts())
            self.assertTrue(machine.press("保存"))
            self.assertTrue(machine.ask("gone", text="配对服务地址")["ok"])
        invitation = self.share(host, 3)
        self.assertTrue(invitation.startswith("quelto://join/"), invitation)
        self.whole_session(3, host, guest, screen, invitation, "设备直连", "设备直连")

    def test_4_connection_code_over_turn(self):
        lab = self.lab(block="direct", service=True)
        env = {"QUELTO_RELAY_URL": SERVICE, "QUELTO_STUN_URL": "stun:10.77.0.3:3478",
               "QUELTO_TURN_URL": "turn:10.77.0.3:3478", "QUELTO_TURN_USER": "quelto",
               "QUELTO_TURN_PASSWORD": "lab-secret"}
        host, guest, screen = self.machines(lab, env)
        invitation = self.share(host, 4)
        self.whole_session(4, host, guest, screen, invitation, "TURN 中继", "TURN 中继")

    def test_5_connection_code_with_udp_blocked(self):
        lab = self.lab(block="udp", service=True)
        host, guest, screen = self.machines(lab, {"QUELTO_RELAY_URL": SERVICE})
        invitation = self.share(host, 5)
        self.whole_session(5, host, guest, screen, invitation, "加密中继", "加密中继")

    def test_6_read_only_grant_changes_nothing(self):
        lab = self.lab()
        host, guest, screen = self.machines(lab, window_manager=("guest",))
        invitation = self.share(host, 6)
        requested = self.request(guest, invitation)
        box = self.grant(host, guest, 6, requested, control=False)
        box = self.check_picture(guest, box)
        self.click_and_type(guest, screen, box, expect_input=False)

        # Full screen and back, with the header's button, F11 and Escape.
        windowed = guest.geometry()
        for enter, leave in (("button", "Escape"), ("F11", "F11")):
            if enter == "button":
                self.assertTrue(guest.press("全屏（F11）"))
            else:
                guest.key("F11")
            self.assertTrue(self.until(lambda: guest.geometry() == (0, 0, 1440, 900)), guest.geometry())
            # The picture takes the whole screen; the menu bar is gone.
            self.assertTrue(self.until(lambda: guest.ask("extents", name="机主的屏幕 · ", prefix=True)["box"]
                                       == [0, 0, 1440, 900]))
            self.assertNotIn("编辑", guest.texts())
            guest.key(leave)
            self.assertTrue(self.until(lambda: guest.geometry() == windowed), (guest.geometry(), windowed))
            self.assertIn("编辑", guest.texts())
        self.end_from_guest(host, guest, "10.77.0.2", "设备直连", access="只读")

    def test_8_drag_scroll_right_click_and_a_combination(self):
        lab = self.lab()
        host, guest, screen = self.machines(lab)
        requested = self.request(guest, self.share(host, 8))
        box = self.grant(host, guest, 8, requested)
        box = self.check_picture(guest, box)

        def on_host(gx, gy):
            return shown_on_host(box, gx, gy)

        near = lands_in

        def wait_for(condition):
            end = time.time() + 15
            while time.time() < end and not condition(screen.events()):
                time.sleep(0.1)
            return screen.events()

        # A first click gives the view and the recording client the focus.
        start, finish = self.guest_point(box, 40, 300), self.guest_point(box, 140, 520)
        guest.click_at(*start)
        wait_for(lambda events: any(e.get("release") for e in events))
        # A drag with the left button, in steps as a hand makes it.
        guest.run("xdotool", "mousedown", "1")
        for step in range(1, 9):
            x = start[0] + (finish[0] - start[0]) * step // 8
            y = start[1] + (finish[1] - start[1]) * step // 8
            guest.run("xdotool", "mousemove", "--sync", str(x), str(y))
            time.sleep(0.06)
        guest.run("xdotool", "mouseup", "1")
        events = wait_for(lambda events: sum(1 for e in events if e.get("release")) >= 2)
        presses = [e for e in events if "click" in e]
        releases = [e for e in events if "release" in e]
        self.assertEqual([e["button"] for e in presses], [1, 1], events)
        self.assertTrue(near(presses[1]["click"], on_host(*start)), (presses, on_host(*start)))
        self.assertTrue(near(releases[1]["release"], on_host(*finish)), (releases, on_host(*finish)))
        drags = [e["drag"] for e in events[events.index(presses[1]):events.index(releases[1])] if "drag" in e]
        self.assertGreaterEqual(len(drags), 2, events)
        self.assertTrue(all(a[1] <= b[1] for a, b in zip(drags, drags[1:])), drags)

        # Two wheel notches down, a right click, Ctrl+S.
        guest.run("xdotool", "click", "5")
        guest.run("xdotool", "click", "5")
        guest.run("xdotool", "click", "3")
        guest.key("ctrl+s")
        events = wait_for(lambda events: any(e.get("mods") for e in events))
        buttons = [e["button"] for e in events if "click" in e]
        self.assertEqual(buttons, [1, 1, 5, 5, 3], events)
        self.assertIn({"char": "s", "mods": ["ctrl"]}, events)
        # While key combinations go to the host, the program's menus still open and act, and
        # Ctrl+Q still quits the program: the host sees the end at once.
        self.assertTrue(guest.menu_command("编辑", "全选"))
        guest.key("ctrl+q")
        self.assertEqual(guest.wait_exit(), 0)
        self.assertTrue(host.shows("邀请或会话已结束", timeout=5), host.texts())
        self.assertEqual([e for e in screen.events() if e.get("char") == "q"], [])

    def test_10_copied_text_goes_both_ways_until_the_host_turns_it_off(self):
        lab = self.lab()
        host, guest, screen = self.machines(lab)
        requested = self.request(guest, self.share(host, 10))
        self.grant(host, guest, 10, requested)
        self.assertTrue(host.shows("共享剪贴板"), host.texts())
        self.assertTrue(host.shows("剪贴板共享中"), host.texts())
        self.assertTrue(guest.shows("剪贴板同步中"), guest.texts())

        # Copied on the guest, pasted on the host; and the other way.
        guest.set_clipboard("sudo systemctl restart 打印服务")
        self.assertTrue(self.until(lambda: host.clipboard() == "sudo systemctl restart 打印服务"), host.clipboard())
        host.set_clipboard("错误 0x80070005：拒绝访问")
        self.assertTrue(self.until(lambda: guest.clipboard() == "错误 0x80070005：拒绝访问"), guest.clipboard())

        # The host turns it off: the guest is told, and what it copies stays with it.
        self.assertTrue(host.press("共享剪贴板"))
        self.assertTrue(guest.shows("机主已关闭剪贴板同步"), guest.texts())
        self.assertTrue(host.ask("gone", text="剪贴板共享中", timeout=5)["ok"], host.texts())
        guest.set_clipboard("copied while off")
        host.set_clipboard("host, while off")
        # On again: only what is copied from then on goes.
        self.assertTrue(host.press("共享剪贴板"))
        self.assertTrue(guest.shows("剪贴板同步中"), guest.texts())
        seen = set()

        def arrived():
            seen.add(host.clipboard())
            return "copied after" in seen

        guest.set_clipboard("copied after")
        self.assertTrue(self.until(arrived), seen)
        self.assertNotIn("copied while off", seen)
        self.assertEqual(guest.clipboard(), "copied after")

        # The guest's own switch: what the guest's programs copy stays with it.
        self.assertTrue(guest.press("同步剪贴板"))
        self.assertTrue(guest.shows("你已关闭剪贴板同步"), guest.texts())
        guest.set_clipboard("guest, private")
        self.assertTrue(guest.press("同步剪贴板"))
        self.assertTrue(guest.shows("剪贴板同步中"), guest.texts())
        guest.set_clipboard("guest, shared again")
        seen = set()

        def shared_again():
            seen.add(host.clipboard())
            return "guest, shared again" in seen

        self.assertTrue(self.until(shared_again), seen)
        self.assertNotIn("guest, private", seen)
        self.end_from_guest(host, guest, "10.77.0.2", "设备直连")

    def test_11_files_declined_cancelled_either_way_and_cut_off(self):
        lab = self.lab()
        host, guest, _ = self.machines(lab)
        requested = self.request(guest, self.share(host, 11))
        self.grant(host, guest, 11, requested, control=False)  # files go in a view-only session too
        folder = self.received_folder(host)

        # Declined: nothing is written, the guest is told.
        name = self.offer_file(guest, host, self.make_file(guest, "setup.exe", 20_000))
        self.assertTrue(host.press("拒绝 " + name))
        self.assertTrue(guest.shows("机主已拒绝接收"), guest.texts())
        self.assertTrue(host.shows("已拒绝"))
        # The guest cancels while its file goes: the host is told and keeps nothing.
        name = self.offer_file(guest, host, self.make_file(guest, "disk.img", 1 << 30, sparse=True))
        self.assertTrue(host.press("接收 " + name))
        self.assertTrue(guest.press("取消 " + name, timeout=20), guest.texts())
        self.assertTrue(host.shows("对方已取消发送"), host.texts())
        self.assertTrue(guest.shows("已取消"))
        # The host sends, the guest cancels while it comes in.
        name = self.offer_file(host, guest, self.make_file(host, "backup.tar", 1 << 30, sparse=True))
        self.assertTrue(guest.press("接收 " + name))
        self.assertTrue(guest.press("取消 " + name, timeout=20), guest.texts())
        self.assertTrue(host.shows("对方已取消接收"), host.texts())
        self.assertEqual(os.listdir(self.received_folder(guest)), [])
        # The session still carries files after all that.
        self.send_file(guest, host, self.make_file(guest, "readme.txt", 3000))

        # The guest's link goes down while a file comes in: the host ends it and keeps no part.
        name = self.offer_file(guest, host, self.make_file(guest, "movie.mkv", 1 << 30, sparse=True))
        self.assertTrue(host.press("接收 " + name))
        self.assertTrue(host.shows("取消 " + name), host.texts())
        lab.link_down("b")
        self.assertTrue(host.shows("连接已断开，未收完的文件已删除", timeout=30), host.texts())
        self.assertTrue(host.shows("邀请或会话已结束", timeout=30), host.texts())
        self.assertEqual(sorted(os.listdir(folder)), ["readme.txt"])
        self.assertTrue(guest.shows("会话已结束", timeout=30), guest.texts())

    def test_7_refusal_host_closing_and_a_lost_link(self):
        lab = self.lab()
        host, guest, screen = self.machines(lab)
        # The host refuses.
        self.request(guest, self.share(host, 7))
        self.assertTrue(host.shows("对方申请查看并操作", timeout=30))
        self.assertTrue(host.press("拒绝"))
        self.assertTrue(host.shows("邀请或会话已结束"))
        self.assertTrue(guest.shows("会话已结束", timeout=20))
        self.assertTrue(guest.shows("申请已送达，但在授权前关闭了。请与机主确认后创建新邀请。"))
        self.assertTrue(guest.press("关闭"))
        self.assertTrue(host.press("关闭"))

        # The host ends the sharing mid-session, from its indicator.
        requested = self.request(guest, self.share(host, 7))
        self.grant(host, guest, 7, requested)
        self.assertTrue(host.press("停止共享"))
        self.assertTrue(host.ask("gone", text="共享本机")["ok"])
        self.assertTrue(guest.shows("会话已结束", timeout=30), guest.texts())
        self.assertTrue(guest.press("关闭"))

        # The guest's link goes down mid-session: both sides end within the session's limits.
        requested = self.request(guest, self.share(host, 7))
        self.grant(host, guest, 7, requested)
        lab.link_down("b")
        self.assertTrue(host.shows("邀请或会话已结束", timeout=30), host.texts())
        self.assertTrue(guest.shows("会话已结束", timeout=30), guest.texts())
        self.assertTrue(guest.press("关闭"))
        self.assertTrue(host.press("关闭"))
        # Both programs still work: the host shares again at once.
        self.assertTrue(self.share(host, 7).startswith("QL4-"))

    def test_9_the_host_is_told_and_stops_from_the_tray(self):
        lab = self.lab()
        host, guest, screen = self.machines(lab, window_manager=("host",), desktop_services=("host",))
        services = host.services
        invitation = self.share(host, 9)
        # The host goes to another window (the chat, say) once the invitation is sent.
        chat = other_window(host, "chat", 900, 100, 500, 600)
        host.run("xdotool", "windowactivate", "--sync", chat, check=False)
        self.assertTrue(self.until(lambda: self.active_window(host) == chat))

        # The request arrives: a notification with it, and the window asks for attention.
        requested = self.request(guest, invitation)
        self.assertTrue(host.shows("对方申请查看并操作", timeout=60), host.texts())
        self.assertTrue(self.until(lambda: services.notifications()), "no notification")
        notice = services.notifications()[-1]
        self.assertEqual(notice["summary"], "Quelto远控：对方申请查看并操作")
        self.assertTrue(notice["body"].startswith("连接来自"), notice)
        # Its one action brings the window forward; nothing there answers the request.
        self.assertEqual(notice["actions"][0::2], ["default"])
        self.assertTrue(self.until(lambda: "_NET_WM_STATE_DEMANDS_ATTENTION" in self.window_state(host)),
                        self.window_state(host))
        self.assertTrue(services.ask("invoke", id=notice["id"], action="default")["ok"])
        self.assertTrue(self.until(lambda: self.active_window(host) == host.window), self.active_window(host))
        self.assertTrue(host.shows("对方申请查看并操作"))
        self.assertNotIn("机主已允许", " ".join(guest.texts()))

        # Approved: the notification goes, the tray shows the state with an end.
        self.grant(host, guest, 9, requested)
        self.assertTrue(self.until(lambda: services.notifications()[-1]["closed"]))
        self.assertTrue(self.until(lambda: any("对方正在操作你的电脑" in item["tooltip"] for item in services.tray())),
                        services.tray())
        item = [item for item in services.tray() if "对方正在操作你的电脑" in item["tooltip"]][0]
        self.assertIn("停止共享", [entry["label"] for entry in item["menu"] if entry["enabled"]])
        # The clipboard is shared too, and the tray says so.
        self.assertIn("剪贴板共享中", item["tooltip"])

        # A window that covers the whole screen, in front, stays below the indicator.
        host.run("xdotool", "windowactivate", "--sync", chat, check=False)
        host.run("xdotool", "windowmove", "--sync", chat, "0", "0", check=False)
        host.run("xdotool", "windowsize", "--sync", chat, "1440", "900", check=False)
        self.assertTrue(self.until(lambda: self.active_window(host) == chat))
        lx, ly, lw, lh = host.ask("extents", name="对方正在操作你的电脑")["box"]
        shot = os.path.join(host.root, "covered.png")
        host.screenshot(shot)
        r, g, b = colour_at(shot, lx - 4, ly + lh // 2)
        self.assertTrue(abs(r - 0xB3) < 12 and abs(g - 0x26) < 12 and abs(b - 0x1E) < 12, (r, g, b))

        # A file offered while the host is in the other window: a notification says which.
        name = self.offer_file(guest, host, self.make_file(guest, "截图.png", 2_400_000))
        self.assertTrue(self.until(lambda: services.notifications()[-1]["summary"] == "Quelto远控：对方想发送文件给你"),
                        services.notifications())
        self.assertEqual(services.notifications()[-1]["body"], "「%s」（2.4 MB）" % name)
        self.assertTrue(host.press("接收 " + name))
        self.assertTrue(self.until(lambda: services.notifications()[-1]["closed"]))

        # Ending from the tray ends the guest's session, as the indicator's button does.
        self.assertTrue(services.ask("tray_click", label="停止共享")["ok"])
        self.assertTrue(host.ask("gone", text="共享本机")["ok"])
        self.assertTrue(guest.shows("会话已结束", timeout=30), guest.texts())

    def active_window(self, machine):
        return machine.run("xdotool", "getactivewindow", check=False).stdout.decode().strip()

    def window_state(self, machine):
        return machine.run("xprop", "-id", machine.window, "_NET_WM_STATE", check=False).stdout.decode()


if __name__ == "__main__":
    unittest.main()
