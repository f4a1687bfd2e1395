// The streaming extension between a host and a guest: its agreement, the push paced by
// acknowledgements, the guest's picture following the view, and what either end refuses.
#include "session/session_support.h"
#include "support/fake_desktop.h"

#include <QElapsedTimer>
#include <QtEndian>

using namespace quelto;
using namespace quelto::testkit;

namespace {

class StreamSessionTest : public HostAndGuestTest {
protected:
    LanHost &bindHost(FakeDesktop *source = nullptr) { return bindOn(source); }

    // A raw guest that offered everything, approved, past the confirmations up to "stream/1".
    RawGuest streamingGuest(AccessMode access = AccessMode::control)
    {
        RawGuest guest = RawGuest::requesting(host->invitation(), requestLine(access, true, 2560, true, true, true));
        EXPECT_EQ(guest.next(), "pending");
        host->approve(access);
        guest.next();
        EXPECT_EQ(guest.next(), "desktop/1");
        if (access == AccessMode::control)
            EXPECT_EQ(guest.next(), "input/2");
        EXPECT_EQ(guest.next(), "same/1");
        EXPECT_EQ(guest.next(), kStreamAgreementLine);
        return guest;
    }

    // The next pushed frame: its header and payload; none when something else came.
    static std::optional<std::pair<StreamHeader, QByteArray>> frame(RawGuest &guest, core::Millis limit = 3000ms)
    {
        const QString line = guest.next(limit);
        std::optional<StreamHeader> header;
        try {
            header = StreamHeader::parse(line.toLatin1());
        } catch (const FormatError &) {
        }
        if (!header)
            return std::nullopt;
        return std::pair{*header, core::runToEnd(guest.reader->nextBlock(header->bytes))};
    }
};

} // namespace

// Confirmed only to a guest that offered it by a host whose display streams; everyone else sees
// the conversation they saw before, "frame?" answered with an image.
TEST_F(StreamSessionTest, TheStreamIsAgreedOnlyWhenBothEndsSpeakIt)
{
    struct Case {
        const char *name;
        bool offered;
        bool displayStreams;
        AccessMode access;
    } cases[] = {
        {"both, view", true, true, AccessMode::view},
        {"both, control", true, true, AccessMode::control},
        {"a base guest", false, true, AccessMode::view},
        {"a display that cannot stream", true, false, AccessMode::control},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop.streaming = c.displayStreams;
        bindHost();
        auto guest = RawGuest::requesting(host->invitation(), requestLine(c.access, true, 2560, false, false, c.offered));
        ASSERT_EQ(guest.next(), "pending");
        host->approve(c.access);
        guest.next();
        ASSERT_EQ(guest.next(), "desktop/1");
        guest.send("frame?");
        if (c.offered && c.displayStreams) {
            ASSERT_EQ(guest.next(), kStreamAgreementLine);
            // The first "frame?" went out before the guest knew: the push answers it instead.
            EXPECT_FALSE(spinUntil([&] { return !desktop.streamAsks.isEmpty(); }, 400ms))
                << "the display was asked before the guest said its view";
            guest.send("view 800 450");
            const auto first = frame(guest);
            ASSERT_TRUE(first);
            EXPECT_EQ(first->first.seq, 1);
            EXPECT_EQ(first->first.acked, 0);
            EXPECT_EQ(first->first.picture, QSize(800, 450));
            const auto tiles = parseTiles(first->second, first->first.picture);
            ASSERT_EQ(tiles.size(), 1);
            EXPECT_EQ(tiles[0].rect, QRect(0, 0, 800, 450)) << "the first picture is whole";
            EXPECT_EQ(desktop.edges, QList<int>{}) << "no base capture in a stream";
        } else {
            EXPECT_TRUE(guest.next().startsWith("image "));
            EXPECT_TRUE(desktop.streamAsks.isEmpty());
        }
        core::runToEnd(host->close());
        host.reset();
        desktop.streamAsks.clear();
        desktop.edges.clear();
    }
}

// However fast the screen changes, no more frames go than the window while the guest has not
// acknowledged them; each acknowledgement lets one more go, and says so in its header.
TEST_F(StreamSessionTest, TheHostKeepsNoMoreFramesInFlightThanItsWindow)
{
    bindHost();
    auto guest = streamingGuest();
    desktop.changes = 1000;
    guest.send("view 640 360");
    const auto one = frame(guest), two = frame(guest);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->first.seq, 2);
    const auto sent = [&] { return host->transfer()->streamStats().sent; };
    EXPECT_FALSE(spinUntil([&] { return sent() > 2; }, 600ms)) << "a third frame went without an acknowledgement";
    guest.send(ackLine(1));
    const auto three = frame(guest);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->first.seq, 3);
    EXPECT_EQ(three->first.acked, 1);
    EXPECT_FALSE(spinUntil([&] { return sent() > 3; }, 600ms));
    EXPECT_EQ(host->transfer()->streamStats().mostInFlight, 2);
    // Still the screen changes: only acknowledgements open the window.
    guest.send(ackLine(2));
    guest.send(ackLine(3));
    const auto four = frame(guest), five = frame(guest);
    ASSERT_TRUE(four && five);
    EXPECT_EQ(five->first.acked, 3);
    EXPECT_FALSE(host->closed().isCompleted());
}

// Lines of the extension out of their place end the session at the host without a word.
TEST_F(StreamSessionTest, UnexpectedStreamLinesEndTheSession)
{
    struct Case {
        const char *name;
        QStringList lines;
    } cases[] = {
        {"an acknowledgement of nothing sent", {"ack 1"}},
        {"an acknowledgement out of order", {"view 320 200", "ack 2"}},
        {"a second frame request", {"frame?", "frame?"}},
        {"a view of no size", {"view 0 200"}},
        {"a view with a sign", {"view +320 200"}},
        {"a view line with a trailing blank", {"view 320 200 "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bindHost();
        auto guest = streamingGuest(AccessMode::view);
        for (const QString &line : c.lines)
            guest.send(line);
        EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }, 3000ms));
        core::runToEnd(host->close());
        host.reset();
    }
    // Before approval, a view is no line of the session either.
    bindHost();
    auto early = RawGuest::requesting(host->invitation(), requestLine(AccessMode::view, true, 2560, false, false, true));
    ASSERT_EQ(early.next(), "pending");
    early.send("view 320 200");
    EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }, 3000ms));
}

// The display's failures reach the guest as in the base protocol: the screen line and the text
// for the host's dialog.
TEST_F(StreamSessionTest, DisplayFailuresEndTheStreamWithTheirLine)
{
    struct Case {
        const char *name;
        FakeDesktop::Capture mode;
        QSize picture;
        QByteArray tiles;
        QString text;
    } cases[] = {
        {"capture refused", FakeDesktop::Capture::Fail, {}, {}, kScreenFailureText},
        {"a picture above the edge", FakeDesktop::Capture::Image, QSize(2561, 100), {}, kSizeFailureText},
        {"more bytes than a frame may have", FakeDesktop::Capture::Image, {}, QByteArray(kMaxStreamFrameBytes + 1, 'x'),
         kSizeFailureText},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop source;
        source.streaming = true;
        source.captureMode = c.mode;
        source.streamPicture = c.picture;
        source.oversizedTiles = c.tiles;
        bindHost(&source);
        auto guest = streamingGuest(AccessMode::view);
        guest.send("view 800 450");
        EXPECT_EQ(guest.next(), "screen-unavailable");
        EXPECT_EQ(guest.next(), "<end>");
        ASSERT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));
        EXPECT_EQ(host->transfer()->failure(), std::optional<QString>(c.text));
        host.reset();
        source.release();
    }
}

// The real guest: the picture is made for its view and follows it, every frame is acknowledged,
// a still screen sends nothing, and input goes as before.
TEST_F(StreamSessionTest, TheGuestsPictureFollowsItsViewAndTheScreen)
{
    desktop.screen = QSize(1280, 720);
    bindHost();
    auto guest = core::runToEnd(LanController::connect(host->invitation(), AccessMode::control, {}, quick()));
    QList<QImage> pictures;
    guest->onPicture = [&](const QImage &picture) { pictures.append(picture.copy()); };
    int frames = 0;
    guest->onFrame = [&](const DesktopFrame &) { ++frames; };
    guest->setViewSize(QSize(800, 450));
    auto log = std::make_shared<StateLog>();
    follow(guest.get(), log);
    ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
    EXPECT_TRUE(host->request().result()->streaming());
    host->approve(AccessMode::control);
    ASSERT_TRUE(spinUntil([&] { return pictures.size() == 1; }));
    EXPECT_TRUE(guest->streaming());
    EXPECT_EQ(pictures[0].size(), QSize(800, 450));
    ASSERT_EQ(desktop.streamAsks.size() > 0, true);
    EXPECT_EQ(desktop.streamAsks[0].view, QSize(800, 450)) << "the first picture was not made for the view";

    // Three changes, three pictures; the corner shows the last one.
    desktop.changes = 3;
    ASSERT_TRUE(spinUntil([&] { return pictures.size() == 4; }));
    EXPECT_EQ(pictures.last().pixelColor(3, 3), QColor(0, 200, 10));
    EXPECT_FALSE(spinUntil([&] { return pictures.size() > 4; }, 400ms)) << "a still screen sent frames";
    ASSERT_TRUE(spinUntil([&] { return host->transfer()->streamStats().acked == 4; }));

    // A smaller view: the next picture has its size.
    guest->setViewSize(QSize(640, 360));
    ASSERT_TRUE(spinUntil([&] { return pictures.size() == 5; }));
    EXPECT_EQ(pictures.last().size(), QSize(640, 360));

    guest->sendInput(DesktopInput::parse("click 5000 5000"));
    ASSERT_TRUE(spinUntil([&] { return desktop.inputs.size() == 1; }));
    EXPECT_EQ(frames, 0) << "a streamed session gave base frames";
    EXPECT_TRUE(log->error.empty()) << log->error;
    guest->close();
    ASSERT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));
}

// Every "view" is answered with a whole picture, also one that comes while the last whole one is
// being made; but a guest that asks before every acknowledgement gets one per 200 ms, not one
// per frame.
TEST_F(StreamSessionTest, WholePicturesAreAnsweredAndPaced)
{
    bindHost();
    auto guest = streamingGuest(AccessMode::view);
    const auto fullAsks = [&] {
        return std::count_if(desktop.streamAsks.begin(), desktop.streamAsks.end(), [](const StreamAsk &a) { return a.full; });
    };
    desktop.captureDelayMs = 150;
    guest.send("view 640 360");
    ASSERT_TRUE(spinUntil([&] { return fullAsks() == 1; }));
    guest.send("view 640 360");  // while that picture is being made
    auto first = frame(guest);
    ASSERT_TRUE(first);
    guest.send(ackLine(1));
    auto second = frame(guest);
    ASSERT_TRUE(second) << "the view sent during the capture was never answered";
    EXPECT_EQ(fullAsks(), 2);
    EXPECT_EQ(parseTiles(second->second, second->first.picture).size(), 1);

    // A view before every acknowledgement, as fast as frames come.
    desktop.captureDelayMs = 1;
    desktop.changes = 100000;
    guest.send(ackLine(2));
    const qint64 before = fullAsks();
    QElapsedTimer clock;
    clock.start();
    qint64 seq = 2;
    while (clock.elapsed() < 1000) {
        const auto next = frame(guest);
        ASSERT_TRUE(next);
        seq = next->first.seq;
        guest.send("view 640 360");
        guest.send(ackLine(seq));
    }
    const qint64 whole = fullAsks() - before;
    EXPECT_GE(seq, 12) << "frames stopped coming";
    EXPECT_LE(whole, 1000 / 200 + 2) << whole << " whole pictures in a second";
    EXPECT_GE(whole, 3) << "the views were not answered at all";
}

// A view that says nothing in time gets the largest picture the request allows, so the session
// never waits on it.
TEST_F(StreamSessionTest, WithoutAViewSizeTheHostIsToldTheLargestPicture)
{
    bindHost();
    auto guest = core::runToEnd(LanController::connect(host->invitation(), AccessMode::view, {}, quick()));
    int pictures = 0;
    guest->onPicture = [&](const QImage &) { ++pictures; };
    follow(guest.get(), std::make_shared<StateLog>());
    ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
    host->approve(AccessMode::view);
    ASSERT_TRUE(spinUntil([&] { return pictures == 1; }));
    EXPECT_EQ(desktop.streamAsks[0].view, QSize(2560, 2560));
}

// What a broken or hostile host pushes is refused with the errors of a bad base image, and a
// host that does not wait for acknowledgements is cut off.
TEST_F(StreamSessionTest, TheGuestRefusesWhatABadHostPushes)
{
    const QByteArray jpeg = makeJpeg(32, 16);
    const QByteArray good = tile(TileKind::jpeg, QRect(0, 0, 32, 16), jpeg);
    QByteArray truncated = tile(TileKind::jpeg, QRect(0, 0, 32, 16), jpeg);
    qToBigEndian(quint32(jpeg.size() + 1), reinterpret_cast<uchar *>(truncated.data()) + 9);
    struct Case {
        const char *name;
        QByteArray bytes;
        std::string error;
        bool closeAfter = false;
    };
    const QList<Case> cases = {
        {"a host that does not wait for acknowledgements",
         frameBytes(1, 0, {32, 16}, good) + frameBytes(2, 0, {32, 16}, good) + frameBytes(3, 0, {32, 16}, good)
             + frameBytes(4, 0, {32, 16}, good) + frameBytes(5, 0, {32, 16}, good),
         "Unexpected session state"},
        {"a frame out of order", frameBytes(2, 0, {32, 16}, good), "Unexpected session state"},
        {"an acknowledgement never sent", frameBytes(1, 1, {32, 16}, good), "Unexpected session state"},
        {"a region outside the picture", frameBytes(1, 0, {32, 8}, good), "Unsupported desktop frame dimensions"},
        {"a JPEG of another size than its region", frameBytes(1, 0, {64, 64}, tile(TileKind::jpeg, QRect(0, 0, 64, 64), jpeg)),
         "Unsupported desktop frame dimensions"},
        {"bytes that are no JPEG", frameBytes(1, 0, {32, 16}, tile(TileKind::jpeg, QRect(0, 0, 32, 16), QByteArray(40, 'j'))),
         "Invalid desktop JPEG"},
        {"an unknown kind", frameBytes(1, 0, {32, 16}, tile(TileKind(9), QRect(0, 0, 32, 16), QByteArray(3, 'x'))),
         "Invalid desktop JPEG"},
        {"a region longer than the frame", frameBytes(1, 0, {32, 16}, truncated), "Invalid desktop JPEG"},
        // A few bytes of solid regions, each the whole picture: drawing them would freeze the
        // window for seconds.
        {"regions covering the picture more than twice",
         frameBytes(1, 0, {32, 16},
                    tile(TileKind::solid, QRect(0, 0, 32, 16), "abc") + tile(TileKind::solid, QRect(0, 0, 32, 16), "abc")
                        + tile(TileKind::solid, QRect(0, 0, 32, 9), "abc")),
         "Unsupported desktop frame dimensions"},
        {"a picture above the edge", "frame 1 0 2561 16 0\n", "Unsupported desktop frame dimensions"},
        {"a frame over the size limit", "frame 1 0 32 16 1572865\n", "Invalid desktop JPEG"},
        {"a header with a field missing", "frame 1 0 32 16\n", "Invalid desktop stream frame"},
        {"a frame cut short", "frame 1 0 32 16 100\nabc", "Incomplete frame", true},
        {"stream/1 twice", "stream/1\n", "Unexpected session state"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostByHand byHand(*s_identity);
        ASSERT_TRUE(byHand.open(AccessMode::view));
        EXPECT_TRUE(byHand.request->streaming());
        byHand.write({"pending", "viewing", "desktop/1", "stream/1"});
        byHand.hostEnd->write(c.bytes);
        if (c.closeAfter) {
            spinUntil([] { return false; }, 100ms);
            byHand.hostEnd->close();
        }
        ASSERT_TRUE(spinUntil([&] { return byHand.log->ended; }));
        EXPECT_EQ(byHand.log->error, c.error);
        EXPECT_TRUE(byHand.guest->isClosed());
    }
    // A frame before the confirmation is no line of the session.
    HostByHand early(*s_identity);
    ASSERT_TRUE(early.open(AccessMode::view));
    early.write({"pending", "viewing", "desktop/1"});
    early.hostEnd->write(frameBytes(1, 0, {32, 16}, good));
    ASSERT_TRUE(spinUntil([&] { return early.log->ended; }));
    EXPECT_EQ(early.log->error, "Unexpected session state");
}

// A link that holds frames back lowers the quality step by step, then the picture's size, so
// frames get smaller; once acknowledgements come back at once again, the picture grows back to
// the view's size and the quality climbs back to the sharp one.
TEST_F(StreamSessionTest, QualityFollowsHowLongTheLinkHoldsFrames)
{
    bindHost();
    auto guest = streamingGuest(AccessMode::view);
    desktop.changes = 100000;
    guest.send("view 640 360");
    const auto stats = [&] { return host->transfer()->streamStats(); };
    // Acknowledges every frame `after` its arrival, until `done` holds or the limit passes.
    const auto follow = [&](core::Millis after, const std::function<bool()> &done) {
        QElapsedTimer limit;
        limit.start();
        while (!done() && limit.elapsed() < 15000) {
            const auto next = frame(guest);
            if (!next)
                return false;
            spinUntil([] { return false; }, after);
            guest.send(ackLine(next->first.seq));
        }
        return done();
    };
    const int sharp = 85;
    ASSERT_TRUE(follow(0ms, [&] { return stats().acked >= 5; }));
    EXPECT_EQ(stats().quality, sharp);
    EXPECT_TRUE(follow(450ms, [&] { return stats().quality == 40; })) << "stuck at quality " << stats().quality;
    // Still too slow at the lowest quality: the picture itself gets smaller.
    EXPECT_TRUE(follow(450ms, [&] { return stats().scalePercent == 50; })) << "stuck at " << stats().scalePercent << " %";
    EXPECT_EQ(desktop.streamAsks.last().view, QSize(320, 180));
    EXPECT_TRUE(follow(0ms, [&] { return stats().quality == sharp; })) << "stuck at quality " << stats().quality;
    EXPECT_EQ(stats().scalePercent, 100) << "the quality climbed before the picture had the view's size again";
    EXPECT_FALSE(host->closed().isCompleted());
}
