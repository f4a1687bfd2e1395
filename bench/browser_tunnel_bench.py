#!/usr/bin/python3
"""A browser's WebRTC stack (Chromium) as the sending peer of quelto-p2p, between two lab
namespaces: transfers of 4 MiB from the page's data channel at full speed into the helper's
tunnel, read by a local program; each transfer's rate and its longest pause. Needs root and
Chromium (bench/setup installs it).

    bench/browser_tunnel_bench.py build/bin/quelto-p2p [TRANSFERS]
    QUELTO_BENCH_NETEM="delay 20ms loss 0.5%" bench/browser_tunnel_bench.py …   # a harder link
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
NETLAB = os.path.join(HERE, "..", "scripts", "netlab")
TRANSFER = 4 << 20
READER = """
import socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
print('connected', flush=True)
size, count = int(sys.argv[2]), int(sys.argv[3])
for _ in range(count):
    got, start, last, pause = 0, None, None, 0.0
    while got < size:
        d = s.recv(1 << 20)
        if not d:
            sys.exit(1)
        now = time.monotonic()
        if start is None:
            start = last = now
        pause = max(pause, now - last)
        last = now
        got += len(d)
    print(got / (1 << 20) / max(last - start, 1e-6), pause, flush=True)
"""
PAGE_OPEN = """
(async () => {
  window.pc = new RTCPeerConnection({iceServers: []});
  window.dc = pc.createDataChannel('quelto-session-v1', {negotiated: true, id: 0});
  dc.binaryType = 'arraybuffer';
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(done => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
  });
  return pc.localDescription.sdp;
})()
"""
PAGE_ANSWER = """
(async (sdp) => {
  await pc.setRemoteDescription({type: 'answer', sdp});
  if (dc.readyState !== 'open') await new Promise(done => dc.onopen = done);
  return dc.readyState;
})(%s)
"""
# Full speed: keep the channel's own buffer filled, as a browser application does.
PAGE_SEND = """
(async (size) => {
  const piece = new Uint8Array(16384);
  dc.bufferedAmountLowThreshold = 1 << 20;
  for (let sent = 0; sent < size; sent += piece.length) {
    if (dc.bufferedAmount > (4 << 20))
      await new Promise(done => dc.onbufferedamountlow = done);
    dc.send(piece);
  }
  while (dc.bufferedAmount > 0) await new Promise(done => setTimeout(done, 5));
  return size;
})(%d)
"""


class Page:
    def __init__(self, port):
        for _ in range(100):
            try:
                targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json"))
                url = next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
                break
            except (OSError, StopIteration):
                time.sleep(0.1)
        self.socket = websocket.create_connection(url)
        self.next_id = 0

    def run(self, expression):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": "Runtime.evaluate",
                                     "params": {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}}))
        while True:
            reply = json.loads(self.socket.recv())
            if reply.get("id") == self.next_id:
                result = reply["result"]
                if "exceptionDetails" in result:
                    raise RuntimeError(result["exceptionDetails"])
                return result["result"].get("value")


def inner(lab, helper, transfers):
    profile = tempfile.mkdtemp()
    browser = subprocess.Popen(["chromium", "--headless=new", "--no-sandbox", "--remote-debugging-port=9222",
                                "--remote-allow-origins=*", f"--user-data-dir={profile}",
                                "--disable-features=WebRtcHideLocalIpsWithMdns",
                                "--force-webrtc-ip-handling-policy=default", "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    env = dict(os.environ, QUELTO_STUN_URL="")
    guest = subprocess.Popen(["ip", "netns", "exec", f"{lab}-b", helper], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env, bufsize=1)
    try:
        page = Page(9222)
        offer = page.run(PAGE_OPEN)
        guest.stdin.write(json.dumps({"op": "answer", "sdp": offer}) + "\n")
        answer = json.loads(guest.stdout.readline())["sdp"]
        state = page.run(PAGE_ANSWER % json.dumps(answer))
        ready = json.loads(guest.stdout.readline())
        reader = subprocess.Popen(["ip", "netns", "exec", f"{lab}-b", "python3", "-c", READER, str(ready["port"]),
                                   str(TRANSFER), str(transfers)], stdout=subprocess.PIPE, text=True)
        reader.stdout.readline()
        print("channel", state, "route", ready["route"], flush=True)
        rates, pauses = [], []
        for _ in range(transfers):
            page.run(PAGE_SEND % TRANSFER)
            rate, pause = map(float, reader.stdout.readline().split())
            rates.append(rate)
            pauses.append(pause)
        slow = sum(1 for r in rates if r < 2.0)
        print(f"{transfers} transfers of 4 MiB: {min(rates):.1f}–{max(rates):.1f} MiB/s, "
              f"{slow} below 2 MiB/s; longest pause {max(pauses) * 1000:.0f} ms, "
              f"pauses over 300 ms in {sum(1 for p in pauses if p > 0.3)} transfers")
    finally:
        guest.kill()
        os.killpg(browser.pid, signal.SIGKILL)  # with its helper processes
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    helper = os.path.abspath(sys.argv[1])
    transfers = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    lab = f"qc{os.getpid()}"
    try:
        subprocess.run([NETLAB, "up", lab], check=True)
        # Without a default route the browser offers no candidate at all.
        subprocess.run(["ip", "-n", f"{lab}-a", "route", "replace", "default", "dev", "eth0"], check=True)
        # A longer, lossy link both ways, for example QUELTO_BENCH_NETEM="delay 20ms loss 0.5%".
        for side in ("a", "b") if os.environ.get("QUELTO_BENCH_NETEM") else ():
            subprocess.run(["ip", "netns", "exec", f"{lab}-{side}", "tc", "qdisc", "add", "dev", "eth0", "root", "netem",
                            *os.environ["QUELTO_BENCH_NETEM"].split()], check=True)
        # The browser and the driver live in the first namespace, the helper in the second.
        subprocess.run(["ip", "netns", "exec", f"{lab}-a", sys.executable, os.path.abspath(__file__), "--inner", lab,
                        helper, str(transfers)], check=True)
    finally:
        subprocess.run([NETLAB, "down", lab])


if __name__ == "__main__":
    main()
