#pragma once

#include "core/async.h"
#include "lan/desktop_source.h"
#include "support/support.h"

#include <QElapsedTimer>
#include <QStringList>

namespace quelto::testkit {

// A display that returns real JPEG images made in the test and records what it is asked.
class FakeDesktop : public DesktopSource {
public:
    enum class Capture { Image, Fail, Hang, Empty };

    FakeDesktop(int width = 320, int height = 200) : jpeg(makeJpeg(width, height)) { clock.start(); }
    ~FakeDesktop() override { release(); }
    // Lets hung captures end (they then touch nothing of this object).
    void release() { never.complete(); }

    QCoro::Task<void> prepare(AccessMode access) override
    {
        prepared.append(access);
        co_return;
    }
    QCoro::Task<QByteArray> capture(int frameEdge) override
    {
        captureStarts.append(clock.elapsed());
        edges.append(frameEdge);
        if (captureMode == Capture::Fail)
            throw Error("capture refused");
        if (captureMode == Capture::Hang) {
            co_await core::CancelSignal(never);
            // Released by the destructor: touch nothing of this object any more.
            throw Error("capture released");
        }
        co_await core::delay(core::Millis(captureDelayMs));
        co_return captureMode == Capture::Empty ? QByteArray() : jpeg;
    }
    QCoro::Task<void> input(DesktopInput input) override
    {
        if (inputFails)
            throw Error("input refused");
        if (inputHangs) {
            co_await core::CancelSignal(never);
            throw Error("input released");
        }
        inputs.append(input.command());
        inputTimes.append(clock.elapsed());
        co_return;
    }

    QByteArray jpeg;
    Capture captureMode = Capture::Image;
    bool inputFails = false;
    bool inputHangs = false;
    int captureDelayMs = 1;
    QList<AccessMode> prepared;
    QList<qint64> captureStarts;
    QList<int> edges;
    QStringList inputs;
    QList<qint64> inputTimes;
    QElapsedTimer clock;
    core::CancelSignal never;
};

} // namespace quelto::testkit
