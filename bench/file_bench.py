#!/usr/bin/env python3
"""A large file in a session on a real link: two running programs on two lab machines (network
namespaces, so run as root), the host's 2560×1440 desktop, the home broadband profile (20 Mbit/s
each way, 20 ms each way) or the weak one (5 Mbit/s, 40 ms each way, 0.5 % loss). Measured on the idle session, then while a 200 MB file goes from the
guest to the host and then from the host to the guest: change → guest (a screen where text is
typed) median and 90th percentile, click → host median, and the file's time and rate beside what
a plain TCP transfer of the same 200 MB gets on the same link in the same run.

    bench/file_bench.py [--programs DIR] [--label NAME] [SIZE_MB] [home|weak]
"""
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import stream_bench as sb  # noqa: E402  (takes --programs and --label off the command line)
from roads import Lab, shown_size  # noqa: E402

SIZE = int(sys.argv.pop(1)) * 1_000_000 if len(sys.argv) > 1 and sys.argv[1].isdigit() else 200_000_000
PROFILE = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1] in ("home", "weak") else "home"

PLAIN = r"""
import socket, sys, time
size = int(sys.argv[2])
if sys.argv[1] == "serve":
    server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("10.77.0.1", 7001)); server.listen(1); print("ready", flush=True)
    connection, _ = server.accept(); got = 0; start = time.monotonic()
    while got < size:
        data = connection.recv(1 << 20)
        if not data: break
        got += len(data)
    print("%.2f" % (time.monotonic() - start), flush=True)
else:
    connection = socket.create_connection(("10.77.0.1", 7001)); chunk = b"x" * 65536; sent = 0
    while sent < size:
        connection.sendall(chunk[:min(65536, size - sent)]); sent += min(65536, size - sent)
    connection.close()
"""


def plain_transfer(lab_name, size):
    """Seconds a plain TCP connection takes for `size` bytes from the guest's side to the host's."""
    server = subprocess.Popen(["ip", "netns", "exec", lab_name + "-a", sys.executable, "-c", PLAIN, "serve", str(size)],
                              stdout=subprocess.PIPE, text=True)
    server.stdout.readline()
    subprocess.run(["ip", "netns", "exec", lab_name + "-b", sys.executable, "-c", PLAIN, "send", str(size)], check=True,
                   timeout=600)
    seconds = float(server.stdout.readline())
    server.wait(timeout=10)
    server.stdout.close()
    return seconds


class FileBench(sb.StreamBench):
    def x264(self, host, scene, picture, folder):
        return 0.0  # the encoder's figures are stream_bench's; here only the latencies count

    def figures(self, lab, host, guest, box, picture):
        typing = self.scene(lab, host, guest, box, picture, "typing")
        idle = self.scene(lab, host, guest, box, picture, "idle")
        return typing["median_ms"], typing["p90_ms"], idle["click_median_ms"]

    def test_file_on_a_shaped_link(self):
        lab = Lab("fb%d" % (os.getpid() % 1000))
        shaper = sb.shape(lab.name, sb.PROFILES[PROFILE])
        rows = []
        try:
            rtt, mbit = sb.check_link(lab.name)
            print("%s: TCP round trip %.1f ms, transfer %.1f Mbit/s" % (PROFILE, rtt, mbit), flush=True)
            plain = plain_transfer(lab.name, SIZE)
            print("plain TCP: %d MB in %.1f s" % (SIZE // 1_000_000, plain), flush=True)
            host, guest = self.machines_for(lab)
            requested = self.request(guest, self.share(host, None))
            self.grant(host, guest, None, requested, control=True)
            time.sleep(2)
            picture = shown_size(guest.texts())
            box = sb.picture_box(guest, picture)
            rows.append(("idle session", *self.figures(lab, host, guest, box, picture), None))
            for sender, receiver, label in ((guest, host, "file guest → host"), (host, guest, "file host → guest")):
                path = self.make_file(sender, "bench-%s.bin" % sender.name, SIZE)
                name = self.offer_file(sender, receiver, path)
                self.assertTrue(receiver.press("接收 " + name))
                started = time.monotonic()
                saved = os.path.join(self.received_folder(receiver), name)
                figures = self.figures(lab, host, guest, box, picture)
                moving = not os.path.exists(saved)
                self.assertTrue(self.until(lambda: os.path.exists(saved), timeout=900))
                seconds = time.monotonic() - started
                rows.append((label, *figures, seconds if moving else None))
                os.remove(saved)
                os.remove(path)
                print(rows[-1], flush=True)
        finally:
            shaper.kill()
            shaper.wait()
            lab.close()
        idle = rows[0]
        print("\n%-10s %-20s %13s %13s %12s %16s" % ("build", "", "change median", "change p90", "click median",
                                                       "file"))
        for label, median, p90, click, seconds in rows:
            file_text = ("%.0f s, %.1f Mbit/s" % (seconds, SIZE * 8 / seconds / 1e6)) if seconds else "-"
            ratio = "" if label == idle[0] else "  (×%.2f, ×%.2f, ×%.2f)" % (median / idle[1], p90 / idle[2], click / idle[3])
            print("%-10s %-20s %11.0fms %11.0fms %10.0fms %16s%s" % (sb.LABEL, label, median, p90, click, file_text, ratio))
        print("%-10s %-20s %13s %13s %12s %16s" % ("plain TCP", "same file, same link", "", "", "",
                                                  "%.0f s, %.1f Mbit/s" % (plain, SIZE * 8 / plain / 1e6)))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "FileBench.test_file_on_a_shaped_link"])
