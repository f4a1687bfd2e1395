#!/usr/bin/env python3
"""Many short sessions back to back between two running programs on two lab machines (network
namespaces, so run as root): the guest always asks for control, the host grants view and control
in turn, frames flow for a few seconds, the guest ends, the host closes its dialog. After each
session (and the seconds the programs take to give back what it held) both programs' resident
memory is read. What matters is the growth from the fifth session to the last: a program that
ran twenty sessions should use about what it used after the first few.

    bench/session_soak.py [SESSIONS]          # default 25; QUELTO_BIN names the programs' folder
"""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
os.environ.setdefault("QUELTO_BIN", os.path.join(HERE, "..", "build", "bin"))

from test_roads import SessionSteps  # noqa: E402 (after the path it is found on)

SESSIONS = 25
# The workbench gives the heap back two seconds after a session's dialog closed.
SETTLE = 3.0


def memory_mib(pid):
    """Resident and proportional set size of a process, in MiB."""
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        fields = {line.split(":")[0]: int(line.split()[1]) for line in rollup if line.split()[-1:] == ["kB"]}
    return fields["Rss"] / 1024, fields["Pss"] / 1024


class Soak(SessionSteps, unittest.TestCase):
    def test_many_sessions(self):
        lab = self.lab()
        host, guest, _ = self.machines(lab)
        rows = []
        print("session  access   host RSS  guest RSS  (MiB)", flush=True)
        for number in range(1, SESSIONS + 1):
            control = number % 2 == 0
            requested = self.request(guest, self.share(host, None))
            self.grant(host, guest, None, requested, control=control)
            time.sleep(3)
            self.end_from_guest(host, guest, "10.77.0.2", "设备直连", access="可操作" if control else "只读")
            time.sleep(SETTLE)
            host_rss, _ = memory_mib(host.app.pid)
            guest_rss, _ = memory_mib(guest.app.pid)
            rows.append((host_rss, guest_rss))
            print("%7d  %-7s  %8.1f  %9.1f" % (number, "control" if control else "view", host_rss, guest_rss),
                  flush=True)
        fifth = rows[min(4, len(rows) - 1)]
        print("growth from session 5 to %d: host %+.1f MiB, guest %+.1f MiB"
              % (len(rows), rows[-1][0] - fifth[0], rows[-1][1] - fifth[1]), flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        SESSIONS = int(sys.argv.pop(1))
    unittest.main(argv=[sys.argv[0], "-v"])
