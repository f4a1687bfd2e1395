#!/usr/bin/env python3
"""Tunnel throughput of quelto-p2p between two lab namespaces, direct and through coturn,
against raw TCP between the same namespaces, with the helpers' CPU per MB. Needs root.

    bench/tunnel_bench.py build/bin/quelto-p2p
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NETLAB = os.path.join(HERE, "..", "scripts", "netlab")
MB = 64
SINK = """
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print('listening', flush=True)
c, _ = s.accept(); total = 0; start = None
while True:
    d = c.recv(1 << 20)
    if not d: break
    if start is None: start = time.time()
    total += len(d)
print(total, time.time() - start, flush=True)
"""
SOURCE = """
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
block = b'q' * (1 << 20)
for _ in range(int(sys.argv[3])): s.sendall(block)
s.shutdown(socket.SHUT_WR)
s.recv(1)
"""


def ns(lab, side, *argv, **kw):
    return subprocess.Popen(["ip", "netns", "exec", f"{lab}-{side}", *argv], **kw)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def transfer(lab, address, port):
    sink = ns(lab, "a", "python3", "-c", SINK, address, str(port), stdout=subprocess.PIPE, text=True)
    sink.stdout.readline()
    return sink


def measure_raw(lab):
    sink = transfer(lab, "10.77.0.1", 7001)
    ns(lab, "b", "python3", "-c", SOURCE, "10.77.0.1", "7001", str(MB)).wait()
    total, seconds = sink.stdout.readline().split()
    return int(total) / 1e6 / float(seconds)


def measure_tunnel(lab, env):
    sink = transfer(lab, "127.0.0.1", 7000)
    helpers = []
    for side in "ab":
        helpers.append(ns(lab, side, sys.argv[1], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, env=env, bufsize=1))
    host, guest = helpers
    host.stdin.write(json.dumps({"op": "offer", "port": 7000}) + "\n")
    offer = json.loads(host.stdout.readline())["sdp"]
    guest.stdin.write(json.dumps({"op": "answer", "sdp": offer}) + "\n")
    answer = json.loads(guest.stdout.readline())["sdp"]
    host.stdin.write(json.dumps({"op": "confirm", "sdp": answer}) + "\n")
    route = json.loads(host.stdout.readline())["route"]
    ready = json.loads(guest.stdout.readline())
    cpu_before = sum(cpu_seconds(h.pid) for h in helpers)
    ns(lab, "b", "python3", "-c", SOURCE, "127.0.0.1", str(ready["port"]), str(MB)).wait()
    total, seconds = sink.stdout.readline().split()
    cpu = sum(cpu_seconds(h.pid) for h in helpers) - cpu_before
    for h in helpers:
        h.kill()
    return route, int(total) / 1e6 / float(seconds), cpu * 1000 / (int(total) / 1e6)


def main():
    lab = f"qb{os.getpid()}"
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = os.path.join(tmp, "turn.crt"), os.path.join(tmp, "turn.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=10.77.0.3"],
                       check=True, capture_output=True)
        base = dict(os.environ, QUELTO_TURN_USER="quelto", QUELTO_TURN_PASSWORD="lab-secret")
        try:
            subprocess.run([NETLAB, "up", lab, "--turn", cert, key], check=True)
            raw = measure_raw(lab)
            route, direct, direct_cpu = measure_tunnel(lab, dict(base, QUELTO_STUN_URL=""))
            print(f"raw TCP:            {raw:8.1f} MB/s")
            print(f"tunnel ({route}):    {direct:8.1f} MB/s  ratio {direct / raw:.2f}  helper CPU {direct_cpu:.1f} ms/MB")
            subprocess.run([NETLAB, "up", lab, "--turn", cert, key, "--block"], check=True)
            route, relayed, relay_cpu = measure_tunnel(lab, dict(base, QUELTO_STUN_URL="stun:10.77.0.3:3478",
                                                                 QUELTO_TURN_URL="turn:10.77.0.3:3478"))
            print(f"tunnel ({route}):     {relayed:8.1f} MB/s  ratio {relayed / raw:.2f}  helper CPU {relay_cpu:.1f} ms/MB")
        finally:
            subprocess.run([NETLAB, "down", lab])


if __name__ == "__main__":
    main()
