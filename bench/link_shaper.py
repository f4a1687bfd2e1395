#!/usr/bin/env python3
"""The middle of a shaped link: forwards every Ethernet frame between two interfaces after a
fixed one-way delay, dropping a random share of them. The rate is the interfaces' own (tbf on
their egress, set by the caller), so frames this program sends queue there as at a router.
This kernel has no netem; this is its delay and loss.

    link_shaper.py IFACE_A IFACE_B DELAY_MS LOSS     (LOSS: 0.005 for 0.5 %; run as root)

Runs until killed. The interfaces must not be in a bridge, and the senders' segmentation and
checksum offloads must be off (frames are taken as they are on the wire).
"""
import heapq
import random
import select
import socket
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def open_raw(interface):
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    raw.bind((interface, 0))
    raw.setblocking(False)
    return raw


def main():
    a_name, b_name, delay_ms, loss = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    a, b = open_raw(a_name), open_raw(b_name)
    other = {a: b, b: a}
    delay = int(delay_ms * 1e6)
    due = []  # (time, order, socket, frame)
    order = 0
    chance = random.Random(1)
    while True:
        timeout = None
        if due:
            timeout = max(0.0, (due[0][0] - time.monotonic_ns()) / 1e9)
        readable, _, _ = select.select([a, b], [], [], timeout)
        for raw in readable:
            while True:
                try:
                    frame, address = raw.recvfrom(65536)
                except BlockingIOError:
                    break
                if address[2] == PACKET_OUTGOING:
                    continue
                if loss and chance.random() < loss:
                    continue
                heapq.heappush(due, (time.monotonic_ns() + delay, order, other[raw], frame))
                order += 1
        now = time.monotonic_ns()
        while due and due[0][0] <= now:
            _, _, target, frame = heapq.heappop(due)
            try:
                target.send(frame)
            except OSError:
                pass  # the interface's queue is full: dropped, as a router would


if __name__ == "__main__":
    main()
