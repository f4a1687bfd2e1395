#pragma once

#include "core/async.h"
#include "parts/desktop/desktop_source.h"
#include "protocol/stream.h"
#include "support/support.h"

#include <QElapsedTimer>
#include <QStringList>
#include <set>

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
        edges.append(frameEdge);
        co_await captured();
        co_return captureMode == Capture::Empty ? QByteArray() : jpeg;
    }
    // A capture's start, as `captureMode` says: refused, never answering, or after the delay.
    QCoro::Task<void> captured()
    {
        captureStarts.append(clock.elapsed());
        if (captureMode == Capture::Fail)
            throw Error("capture refused");
        if (captureMode == Capture::Hang) {
            co_await core::CancelSignal(never);
            // Released by the destructor: touch nothing of this object any more.
            throw Error("capture released");
        }
        co_await core::delay(core::Millis(captureDelayMs));
    }
    bool streams() const override { return streaming; }
    // A picture of the view's size (at most the screen's), whole when asked or new, then one
    // solid 16×16 corner per change the test makes (`changes`), nothing while the screen is still.
    QCoro::Task<StreamUpdate> stream(StreamAsk ask) override
    {
        streamAsks.append(ask);
        co_await captured();
        StreamUpdate update;
        update.picture = streamPicture.isEmpty() ? ask.view.boundedTo(screen) : streamPicture;
        if (ask.full || update.picture != lastPicture) {
            appendTile(update.tiles, TileKind::jpeg, QRect(QPoint(0, 0), update.picture),
                       makeJpeg(update.picture.width(), update.picture.height()));
        } else if (changes > 0) {
            --changes;
            const char colour[3] = {char(changes * 40), char(200), char(10)};
            appendTile(update.tiles, TileKind::solid, QRect(0, 0, std::min(16, update.picture.width()),
                                                            std::min(16, update.picture.height())),
                       QByteArrayView(colour, 3));
        }
        if (!oversizedTiles.isEmpty())
            update.tiles = oversizedTiles;
        lastPicture = update.picture;
        co_return update;
    }
    QCoro::Task<void> input(DesktopInput input) override
    {
        if (inputFails)
            throw Error("input refused");
        if (inputHangs) {
            co_await core::CancelSignal(never);
            throw Error("input released");
        }
        const QString command = input.command();
        inputs.append(command);
        inputTimes.append(clock.elapsed());
        if (sharingEnded)
            ++inputsAfterEnd;
        // The display's own state: what the guest holds pressed.
        const QStringList parts = command.split(u' ');
        if (parts.size() == 4 && parts[0] == QLatin1String("down"))
            pressed.insert(parts[1]);
        else if (parts.size() == 4 && parts[0] == QLatin1String("up"))
            pressed.erase(parts[1]);
        // As the runner's channel does: the event is applied, the answer comes a turn later.
        if (inputAnswersLater)
            co_await core::delay(core::Millis(0));
        co_return;
    }
    void endSharing() override
    {
        ++endings;
        sharingEnded = true;
        for (const QString &button : std::exchange(pressed, {}))
            released.append(button);
    }

    QByteArray jpeg;
    bool streaming = false;
    QSize screen{2560, 1440};
    QSize streamPicture;  // set: every answer has this size, whatever the view
    QByteArray oversizedTiles;  // set: every answer carries these bytes
    int changes = 0;
    QSize lastPicture;
    QList<StreamAsk> streamAsks;
    Capture captureMode = Capture::Image;
    bool inputFails = false;
    bool inputHangs = false;
    bool inputAnswersLater = false;
    int captureDelayMs = 1;
    QList<AccessMode> prepared;
    QList<qint64> captureStarts;
    QList<int> edges;
    QStringList inputs;
    QList<qint64> inputTimes;
    std::set<QString> pressed;
    QStringList released;  // let go of when the sharing ended
    int endings = 0;
    bool sharingEnded = false;
    int inputsAfterEnd = 0;
    QElapsedTimer clock;
    core::CancelSignal never;
};

} // namespace quelto::testkit
