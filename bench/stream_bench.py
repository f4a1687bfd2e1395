#!/usr/bin/env python3
"""The picture on real links: two running programs on two lab machines (network namespaces, so
run as root), the host's 2560×1440 desktop in one of four scenes, the guest in its default window,
over a link shaped like a LAN, home broadband or a weak mobile link. Measured per scene: changes
shown per second on the guest, the share of changes shown, change → guest (stamped on the host,
read off the guest's screen) median and 90th percentile, click → host, bytes per second each way,
CPU of both programs; and beside ours what x264 (ultrafast, zerolatency, 30 frames a second, at
the guest's picture size) spends on the same scene.

    bench/stream_bench.py [--programs DIR] [--label NAME] [PROFILE ...]   # lan home weak

The link: the lab's bridge is replaced by bench/link_shaper.py (one-way delay, random loss) with
tbf on each side's egress (rate), and checked with a TCP transfer and a TCP round trip first.
Prints one table; with --programs runs the programs of another build (e.g. an earlier commit's)
and labels the rows with --label.
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

PROGRAMS = None
LABEL = "this build"
for flag in ("--programs", "--label"):
    if flag in sys.argv:
        at = sys.argv.index(flag)
        value = sys.argv[at + 1]
        del sys.argv[at:at + 2]
        if flag == "--programs":
            PROGRAMS = os.path.abspath(value)
        else:
            LABEL = value
os.environ["QUELTO_BIN"] = PROGRAMS or os.environ.get("QUELTO_BIN", os.path.join(HERE, "..", "build", "bin"))
SCENE_TOOL = os.path.join(HERE, "..", "build", "bin", "stream_scene")

import lab as lab_module  # noqa: E402
from roads import Lab, shown_size  # noqa: E402
from test_roads import SessionSteps  # noqa: E402

HOST_SCREEN = (2560, 1440)
SECONDS = 10
# One-way delay (ms), rate each way (tbf), loss.
PROFILES = {
    "lan": None,
    "home": (20, "20mbit", 0.0),
    "weak": (40, "5mbit", 0.005),
}
SCENES = ["typing", "scrolling", "video", "idle"]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def netns_counter(namespace, name):
    out = subprocess.run(["ip", "netns", "exec", namespace, "cat", "/sys/class/net/eth0/statistics/" + name],
                         capture_output=True, text=True, check=True).stdout
    return int(out)


def shape(lab_name, profile):
    """The lab's bridge becomes a shaped link: tbf on both ports, the shaper between them."""
    delay, rate, loss = profile
    middle = lab_name + "-s"
    for side in ("a", "b"):
        subprocess.run(["ip", "netns", "exec", "%s-%s" % (lab_name, side), "ethtool", "-K", "eth0", "tso", "off", "gso",
                        "off", "gro", "off", "tx", "off"], check=True, capture_output=True)
    for port in ("pa", "pb"):
        subprocess.run(["ip", "-n", middle, "link", "set", port, "nomaster"], check=True)
        subprocess.run(["ip", "netns", "exec", middle, "ethtool", "-K", port, "tso", "off", "gso", "off", "gro", "off",
                        "tx", "off"], check=True, capture_output=True)
        # A router's queue: about 50 ms of the rate.
        subprocess.run(["ip", "netns", "exec", middle, "tc", "qdisc", "replace", "dev", port, "root", "tbf", "rate", rate,
                        "burst", "16kb", "latency", "50ms"], check=True)
    return subprocess.Popen(["ip", "netns", "exec", middle, sys.executable, os.path.join(HERE, "link_shaper.py"), "pa",
                             "pb", str(delay), str(loss)])


CHECK = r"""
import socket, sys, time
mode = sys.argv[1]
if mode == "serve":
    server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("10.77.0.1", 7000)); server.listen(2); print("ready", flush=True)
    echo, _ = server.accept(); echo.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        data = echo.recv(64)
        if not data: break
        echo.sendall(data)
    bulk, _ = server.accept()
    chunk = b"x" * 65536; end = time.time() + 4
    while time.time() < end: bulk.sendall(chunk)
    bulk.close()
else:
    echo = socket.create_connection(("10.77.0.1", 7000)); echo.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rtts = []
    for _ in range(10):
        start = time.monotonic(); echo.sendall(b"p"); echo.recv(64); rtts.append(time.monotonic() - start)
        time.sleep(0.05)
    echo.close()
    bulk = socket.create_connection(("10.77.0.1", 7000)); got = 0; start = time.monotonic()
    while True:
        data = bulk.recv(1 << 20)
        if not data: break
        got += len(data)
    elapsed = time.monotonic() - start
    print("%.1f %.2f" % (sorted(rtts)[len(rtts) // 2] * 1000, got * 8 / elapsed / 1e6), flush=True)
"""


def check_link(lab_name):
    """The link as TCP sees it: a round trip of a small message, and a 4-second transfer."""
    server = subprocess.Popen(["ip", "netns", "exec", lab_name + "-a", sys.executable, "-c", CHECK, "serve"],
                              stdout=subprocess.PIPE, text=True)
    server.stdout.readline()
    out = subprocess.run(["ip", "netns", "exec", lab_name + "-b", sys.executable, "-c", CHECK, "fetch"],
                         capture_output=True, text=True, timeout=60).stdout.split()
    server.wait(timeout=10)
    server.stdout.close()
    return float(out[0]), float(out[1])


def picture_box(guest, picture):
    """Where the guest shows the host's picture: its view less the inset, fitted to the shape."""
    x, y, w, h = guest.ask("extents", name="机主的屏幕 · ", prefix=True)["box"]
    inset = 8
    aw, ah = w - 2 * inset, h - 2 * inset
    scale = min(aw / picture[0], ah / picture[1])
    bw, bh = picture[0] * scale, picture[1] * scale
    return x + inset + (aw - bw) / 2, y + inset + (ah - bh) / 2, bw, bh


def read_log(path):
    rows = []
    with open(path) as log:
        for line in log:
            rows.append(line.split())
    return rows


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


class StreamBench(SessionSteps, unittest.TestCase):
    results = []

    def machines_for(self, lab):
        host = lab_module.Machine("host", *HOST_SCREEN, netns=lab.name + "-a", trust=lab.trust)
        self.addCleanup(host.close)
        guest = lab.machine("guest")
        self.addCleanup(guest.close)
        host.launch()
        guest.launch()
        return host, guest

    def scene(self, lab, host, guest, box, picture, scene):
        folder = tempfile.mkdtemp(prefix="stream-bench-")
        self.addCleanup(shutil.rmtree, folder, True)
        paint_log, watch_log, click_log = (os.path.join(folder, n) for n in ("paint", "watch", "click"))
        painter = subprocess.Popen([SCENE_TOOL, "paint", scene, str(SECONDS + 2.5), paint_log], env=host.env)
        time.sleep(1.5)
        guest_ns = lab.name + "-b"
        before = (netns_counter(guest_ns, "rx_bytes"), netns_counter(guest_ns, "tx_bytes"),
                  cpu_seconds(host.app.pid), cpu_seconds(guest.app.pid), time.monotonic())
        watcher = subprocess.Popen([SCENE_TOOL, "watch", *map(str, box), *map(str, HOST_SCREEN), str(SECONDS), watch_log],
                                   env=guest.env)
        clicker = None
        if scene == "idle":
            bx, by, bw, bh = box
            clicker = subprocess.Popen([SCENE_TOOL, "click", str(int(bx + bw * 0.3)), str(int(by + bh * 0.6)), "12",
                                        "600", click_log], env=guest.env)
        watcher.wait()
        elapsed = time.monotonic() - before[4]
        after = (netns_counter(guest_ns, "rx_bytes"), netns_counter(guest_ns, "tx_bytes"),
                 cpu_seconds(host.app.pid), cpu_seconds(guest.app.pid))
        if clicker:
            clicker.wait()
        painter.wait()
        painted = [(int(r[1]), int(r[2])) for r in read_log(paint_log) if r[0] == "change"]
        host_clicks = [int(r[1]) for r in read_log(paint_log) if r[0] == "click"]
        seen = [(int(r[1]), int(r[2])) for r in read_log(watch_log) if r[0] == "seen"]
        start, end = int(min(t for _, t in seen) if seen else 0), int(max(t for _, t in seen) if seen else 0)
        latencies = []
        shown = set()
        for number, at in seen:
            # The newest change with this number painted before it was seen.
            candidates = [t for n, t in painted if n == number and t <= at]
            if candidates:
                latencies.append((at - max(candidates)) / 1e6)
                shown.add(max(candidates))
        window_start = before[4]  # monotonic seconds; the logs use the same clock in ns
        in_window = [t for _, t in painted if window_start * 1e9 + 0.5e9 <= t <= window_start * 1e9 + (SECONDS - 1) * 1e9]
        shown_share = (len([t for t in in_window if t in shown]) / len(in_window)) if in_window else float("nan")
        click_latencies = []
        if clicker:
            guest_clicks = [int(r[1]) for r in read_log(click_log) if r[0] == "click"]
            for at in guest_clicks:
                later = [t for t in host_clicks if t >= at]
                if later:
                    click_latencies.append((min(later) - at) / 1e6)
        del start, end
        return {
            "scene": scene,
            "shown_per_s": len(shown) / SECONDS if scene != "idle" else 0.0,
            "shown_share": shown_share,
            "median_ms": statistics.median(latencies) if latencies else float("nan"),
            "p90_ms": percentile(latencies, 0.9),
            "max_ms": max(latencies) if latencies else float("nan"),
            "click_median_ms": statistics.median(click_latencies) if click_latencies else float("nan"),
            "down_kBps": (after[0] - before[0]) / elapsed / 1000,
            "up_kBps": (after[1] - before[1]) / elapsed / 1000,
            "host_cpu_ms_s": (after[2] - before[2]) / elapsed * 1000,
            "guest_cpu_ms_s": (after[3] - before[3]) / elapsed * 1000,
            "x264_kBps": self.x264(host, scene, picture, folder),
        }

    def x264(self, host, scene, picture, folder):
        """What x264 spends on the same scene at the guest's picture size."""
        out = os.path.join(folder, "scene.h264")
        painter = subprocess.Popen([SCENE_TOOL, "paint", scene, str(SECONDS + 2.5), os.path.join(folder, "x264-paint")],
                                   env=host.env)
        time.sleep(1.5)
        width, height = picture
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", "30", "-video_size",
                        "%dx%d" % HOST_SCREEN, "-i", host.display, "-t", str(SECONDS), "-vf",
                        "scale=%d:%d" % (width - width % 2, height - height % 2), "-c:v", "libx264", "-preset", "ultrafast",
                        "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-f", "h264", out], env=host.env, check=True,
                       timeout=SECONDS * 4)
        painter.wait()
        return os.path.getsize(out) / SECONDS / 1000

    def test_profiles(self):
        wanted = [a for a in sys.argv[1:] if a in PROFILES] or list(PROFILES)
        for profile in wanted:
            lab = Lab("sb%d" % (os.getpid() % 1000))
            shaper = None
            try:
                if PROFILES[profile]:
                    shaper = shape(lab.name, PROFILES[profile])
                rtt, mbit = check_link(lab.name)
                print("%s: TCP round trip %.1f ms, transfer %.1f Mbit/s" % (profile, rtt, mbit), flush=True)
                host, guest = self.machines_for(lab)
                requested = self.request(guest, self.share(host, None))
                self.grant(host, guest, None, requested, control=True)
                time.sleep(2)
                picture = shown_size(guest.texts())
                box = picture_box(guest, picture)
                for scene in SCENES:
                    row = self.scene(lab, host, guest, box, picture, scene)
                    row.update({"profile": profile, "build": LABEL, "picture": "%d×%d" % picture,
                                "link": "%.0f ms, %.1f Mbit/s" % (rtt, mbit)})
                    print(json.dumps(row), flush=True)
                    StreamBench.results.append(row)
                guest.stop_app()
                host.stop_app()
            finally:
                if shaper:
                    shaper.kill()
                    shaper.wait()
                lab.close()
        print("\n%-10s %-5s %-9s %7s %6s %8s %8s %8s %9s %9s %7s %8s %8s" % (
            "build", "link", "scene", "shown/s", "shown", "median", "p90", "click", "down kB/s", "x264 kB/s", "up kB/s",
            "host ms/s", "guest ms/s"))
        for r in StreamBench.results:
            print("%-10s %-5s %-9s %7.1f %5.0f%% %6.0fms %6.0fms %6.0fms %9.1f %9.1f %7.1f %8.0f %8.0f" % (
                r["build"], r["profile"], r["scene"], r["shown_per_s"], 100 * r["shown_share"] if r["scene"] != "idle" else 0,
                r["median_ms"], r["p90_ms"], r["click_median_ms"], r["down_kBps"], r["x264_kBps"], r["up_kBps"],
                r["host_cpu_ms_s"], r["guest_cpu_ms_s"]), flush=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "StreamBench.test_profiles"] + [a for a in sys.argv[1:] if a not in PROFILES])
