"""Takes the README's screenshots of a running session: a host and a guest on two lab machines
(network namespaces, so run as root), the guest's remote view in its wide window and after the
window was made narrow, and the host's desktop as the guest sees it; the host's request with what
control shares, its window with the shared clipboard's switch and the indicator that says it is on; files on their way both ways,
with an offer waiting for an answer.

    python3 scripts/session_screenshots.py OUT
"""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
os.environ.setdefault("QUELTO_BIN", os.path.join(HERE, "..", "build", "bin"))

from roads import shown_size  # noqa: E402
from test_roads import SessionSteps  # noqa: E402

OUT = os.path.abspath(sys.argv.pop(1))


class Shots(SessionSteps, unittest.TestCase):
    def test_remote_view(self):
        lab = self.lab()
        host, guest, _ = self.machines(lab)
        requested = self.request(guest, self.share(host, None))
        self.grant(host, guest, None, requested, control=True)
        time.sleep(1.5)
        guest.run("import", "-window", guest.window, os.path.join(OUT, "remote-view.png"))
        wide = shown_size(guest.texts())
        # A narrower window: the host makes the picture again for it.
        guest.run("xdotool", "windowsize", guest.window, "760", "700")
        end = time.time() + 10
        while time.time() < end and shown_size(guest.texts()) == wide:
            time.sleep(0.1)
        time.sleep(1)
        guest.run("import", "-window", guest.window, os.path.join(OUT, "remote-view-narrow.png"))
        print("pictures:", wide, shown_size(guest.texts()))
        self.end_from_guest(host, guest, "10.77.0.2", "设备直连")

    def test_shared_clipboard(self):
        lab = self.lab()
        host, guest, _ = self.machines(lab)
        requested = self.request(guest, self.share(host, None))
        # The request, with what allowing control shares.
        self.assertTrue(host.shows(self.CLIPBOARD_TOLD, timeout=30), host.texts())
        time.sleep(0.5)
        host.run("import", "-window", "root", os.path.join(OUT, "host-approval.png"))
        self.grant(host, guest, None, requested, control=True)
        self.assertTrue(host.shows("共享剪贴板"))
        time.sleep(1)
        host.run("import", "-window", "root", os.path.join(OUT, "host-clipboard.png"))
        self.assertTrue(host.press("共享剪贴板"))
        self.assertTrue(guest.shows("机主已关闭剪贴板同步"))
        time.sleep(0.5)
        guest.run("import", "-window", guest.window, os.path.join(OUT, "session-clipboard-off.png"))
        self.end_from_guest(host, guest, "10.77.0.2", "设备直连")

    def test_files(self):
        lab = self.lab()
        host, guest, _ = self.machines(lab)
        requested = self.request(guest, self.share(host, None))
        self.grant(host, guest, None, requested, control=True)
        # A large file on its way to the host, a finished one, and an offer the host has not answered.
        self.send_file(guest, host, self.make_file(guest, "网络诊断.log", 180_000))
        big = self.offer_file(guest, host, self.make_file(guest, "打印机驱动.deb", 3 << 30, sparse=True))
        self.assertTrue(host.press("接收 " + big))
        self.offer_file(guest, host, self.make_file(guest, "配置说明.pdf", 2_400_000))
        self.assertTrue(host.shows("取消 " + big))
        time.sleep(2)
        host.run("import", "-window", "root", os.path.join(OUT, "host-files.png"))
        guest.run("import", "-window", guest.window, os.path.join(OUT, "session-files.png"))
        self.end_from_guest(host, guest, "10.77.0.2", "设备直连")


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
