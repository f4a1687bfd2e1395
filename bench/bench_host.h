#pragma once

// The host side of the frame benchmarks: a host in a child process whose display returns one
// fixed, hard-to-compress JPEG, so that capture costs nothing and the guest's work is measured.
#include "guest/controller.h"
#include "host/host.h"

#include <QByteArray>
#include <QMap>

namespace quelto::bench {

// A 2560×1600 desktop-sized JPEG of about 1 MB (noise in 8×8 blocks); each seed gives another.
QByteArray desktopJpeg(quint32 seed = 7);
// User plus system CPU seconds of a process so far.
double processCpuSeconds(qint64 pid);
// CPU seconds of a process's threads so far, by thread name with its number dropped
// ("llvmpipe-1" counts as "llvmpipe").
QMap<QString, double> threadCpuSeconds(qint64 pid);
// Runs a host that prints its invitation, approves the first request and serves until closed:
// the same picture every time, or (`changing`) another one for every frame.
int runHost(bool paced, bool changing = false);
// Follows a guest's session until it ends (or `limit` passes); a failure is reported on stderr.
void followToEnd(LanController *guest, core::Millis limit);

} // namespace quelto::bench
