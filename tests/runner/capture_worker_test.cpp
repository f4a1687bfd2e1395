#include "runner/capture_worker.h"
#include "parts/desktop/stream_picture.h"
#include "protocol/stream.h"
#include "runner/desktop_texts.h"
#include "runner/x_client.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

using namespace quelto;
using namespace quelto::testkit;

namespace {

class CaptureWorkerTest : public ::testing::Test {
protected:
    void start(int width, int height)
    {
        client.reset();
        xvfb.reset();
        xvfb = std::make_unique<XvfbServer>(width, height);
        ASSERT_TRUE(xvfb->isRunning());
        client = std::make_unique<XClient>();
        ASSERT_TRUE(client->ok());
        target = runner::CaptureTarget{1, QRect(0, 0, width, height)};
    }

    QByteArray capture(runner::CaptureWorker &worker, int edge)
    {
        const auto reply = worker.capture(target, edge);
        EXPECT_TRUE(reply.error.isEmpty()) << reply.error.toStdString();
        return reply.jpeg;
    }

    // What a worker that never saw the screen before makes of it.
    QByteArray fresh(int edge)
    {
        runner::CaptureWorker other(xvfb->name());
        return capture(other, edge);
    }

    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<XClient> client;
    runner::CaptureTarget target;
};

QImage decoded(const QByteArray &jpeg)
{
    return QImage::fromData(jpeg, "JPEG");
}

} // namespace

TEST_F(CaptureWorkerTest, AnUnchangedScreenGivesTheSameBytesWithoutReadingIt)
{
    start(1280, 800);
    client->put(desktopPicture(1280, 800));
    runner::CaptureWorker worker(xvfb->name());
    const QByteArray first = capture(worker, 2560);
    ASSERT_FALSE(first.isEmpty());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(capture(worker, 2560), first);
    EXPECT_EQ(worker.counts().fullGrabs, 1);
    EXPECT_EQ(worker.counts().partialGrabs, 0);
    EXPECT_EQ(worker.counts().reused, 5);

    // Another edge is another picture; a new prepare makes the next capture a real one.
    EXPECT_EQ(decoded(capture(worker, 1440)).size(), QSize(1280, 800));
    EXPECT_EQ(worker.counts().reused, 5);
    worker.reset();
    const QByteArray again = capture(worker, 1440);
    EXPECT_EQ(worker.counts().fullGrabs, 2);
    EXPECT_EQ(capture(worker, 1440), again);
    EXPECT_EQ(worker.counts().reused, 6);
}

TEST_F(CaptureWorkerTest, OnlyWhatChangedIsReadAndTheFrameMatchesAFreshOne)
{
    // Unscaled, scaled a little and scaled by half, and odd sizes (an odd virtual machine screen
    // unscaled, an ultrawide at 1440 that becomes 1440×603): the frame built from the damaged
    // parts is byte for byte the one a worker reading the whole screen makes.
    struct Case {
        int width, height, edge;
    } cases[] = {{1280, 800, 2560}, {2880, 1800, 2560}, {2880, 1800, 1440}, {1279, 777, 2560}, {3440, 1440, 1440}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " edge " << c.edge);
        start(c.width, c.height);
        client->put(desktopPicture(c.width, c.height));
        runner::CaptureWorker worker(xvfb->name());
        ASSERT_FALSE(capture(worker, c.edge).isEmpty());

        client->fill(c.width - 41, c.height - 37, 41, 37, 0xFF0000);  // a corner, odd sizes
        const QByteArray corner = capture(worker, c.edge);
        EXPECT_EQ(worker.counts().partialGrabs, 1);
        const QImage image = decoded(corner);
        EXPECT_TRUE(near(image.pixel(image.width() - 4, image.height() - 4), qRgb(255, 0, 0)));
        EXPECT_EQ(corner, fresh(c.edge));

        client->scroll(QRect(c.width / 8, c.height / 8 + 20, c.width / 2, c.height / 2 - 20), 0, -20);
        client->window(301, 203, 120, 90, 0x00FF00);  // a window drawn over the root
        const QByteArray moved = capture(worker, c.edge);
        EXPECT_EQ(worker.counts().partialGrabs, 2);
        EXPECT_EQ(moved, fresh(c.edge));
        EXPECT_EQ(worker.counts().fullGrabs, 1);
    }
}

TEST_F(CaptureWorkerTest, ChangesOutsideTheTargetDoNotCountAndALostServerGivesNoPicture)
{
    start(1600, 900);
    target = runner::CaptureTarget{1, QRect(0, 0, 1200, 900)};  // the primary output of a wider screen
    runner::CaptureWorker worker(xvfb->name());
    const QByteArray first = capture(worker, 2560);
    client->fill(1300, 100, 200, 200, 0xFFFFFF);
    EXPECT_EQ(capture(worker, 2560), first);
    EXPECT_EQ(worker.counts().reused, 1);
    client->fill(1150, 100, 200, 200, 0xFFFFFF);  // across the edge: the part inside counts
    EXPECT_NE(capture(worker, 2560), first);
    EXPECT_EQ(worker.counts().partialGrabs, 1);

    // The server goes away: no stale picture is given for it.
    client.reset();
    xvfb.reset();
    EXPECT_EQ(worker.capture(target, 2560).error, runner::kCaptureStoppedText);
    EXPECT_EQ(worker.capture(target, 2560).error, runner::kCaptureStoppedText);
}

// Streaming on X11: an unchanged screen is not read at all, a change is read and sent alone, and
// what the guest draws from the frames is what a fresh worker sees.
TEST_F(CaptureWorkerTest, TheStreamReadsAndSendsOnlyWhatDamageReports)
{
    start(1280, 800);
    client->put(desktopPicture(1280, 800));
    runner::CaptureWorker worker(xvfb->name());
    runner::StreamEncoder::Ask ask;
    ask.view = QSize(640, 640);
    ask.full = true;
    auto reply = worker.stream(target, ask);
    ASSERT_TRUE(reply.error.isEmpty()) << reply.error.toStdString();
    EXPECT_EQ(reply.frame.picture, QSize(640, 400));
    StreamPicture picture;
    picture.apply(reply.frame.picture, reply.frame.tiles);

    ask.full = false;
    const int grabs = worker.counts().fullGrabs + worker.counts().partialGrabs;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(worker.stream(target, ask).frame.tiles.isEmpty());
    EXPECT_EQ(worker.counts().fullGrabs + worker.counts().partialGrabs, grabs) << "an unchanged screen was read";

    client->fill(100, 100, 40, 20, 0xFF0000);
    reply = worker.stream(target, ask);
    ASSERT_FALSE(reply.frame.tiles.isEmpty());
    EXPECT_EQ(worker.counts().partialGrabs, 1);
    QRect sent;
    for (const auto &tile : parseTiles(reply.frame.tiles, reply.frame.picture))
        sent |= tile.rect;
    EXPECT_TRUE(sent.contains(QRect(50, 50, 20, 10))) << "the change is not in the frame";
    EXPECT_LE(sent.width() * sent.height(), 64 * 48) << "more than the change was sent";
    picture.apply(reply.frame.picture, reply.frame.tiles);

    // The same screen, seen whole by a worker that never saw it.
    runner::CaptureWorker other(xvfb->name());
    ask.full = true;
    const auto whole = other.stream(target, ask);
    StreamPicture reference;
    reference.apply(whole.frame.picture, whole.frame.tiles);
    int differing = 0;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 640; ++x)
            differing += !near(picture.image().pixel(x, y), reference.image().pixel(x, y), 12);
    EXPECT_LT(differing, 64) << "the guest's picture drifted from the screen";
}
