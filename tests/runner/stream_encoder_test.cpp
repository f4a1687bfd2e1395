// The streaming encoder against the guest's own picture: what it sends, drawn over what it sent
// before, is the screen; and it sends only what changed.
#include "runner/stream_encoder.h"

#include "parts/desktop/stream_picture.h"
#include "protocol/stream.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <cmath>

using quelto::StreamPicture;
using quelto::TileKind;
using quelto::runner::StreamEncoder;

namespace {

// A desktop-like screen: a gradient wallpaper, a light window with dark text lines.
QImage desktop(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(40 + x * 120 / w, 60 + y * 100 / h, 140));
    QPainter painter(&image);
    painter.fillRect(w / 8, h / 8, w / 2, h / 2, QColor(245, 245, 245));
    QRandomGenerator random(3);
    for (int line = 0; line < 12; ++line)
        for (int x = w / 8 + 10; x < w / 8 + w / 2 - 20; x += 7)
            if (random.bounded(4) != 0)
                painter.fillRect(x, h / 8 + 10 + line * 14, 5, 9, QColor(30, 30, 30));
    return image;
}

StreamEncoder::Ask askFor(QSize view, bool full = false)
{
    StreamEncoder::Ask ask;
    ask.view = view;
    ask.full = full;
    return ask;
}

StreamEncoder::Result encode(StreamEncoder &encoder, const QImage &screen, const StreamEncoder::Ask &ask,
                             const std::optional<QList<QRect>> &changed = std::nullopt)
{
    return encoder.encode(screen.constBits(), screen.width(), screen.height(), int(screen.bytesPerLine()), ask, changed);
}

// Mean absolute difference per channel between the guest's picture and the screen scaled to it.
double meanError(const QImage &picture, const QImage &screen)
{
    const QImage reference = screen.scaled(picture.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    double sum = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb a = picture.pixel(x, y), b = reference.pixel(x, y);
            sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    return sum / (3.0 * picture.width() * picture.height());
}

QRect covered(const QByteArray &tiles, QSize picture)
{
    QRect all;
    for (const auto &tile : quelto::parseTiles(tiles, picture))
        all |= tile.rect;
    return all;
}

} // namespace

TEST(StreamEncoder, ThePictureFitsTheViewAndNeverExceedsTheScreenOrTheEdge)
{
    struct Case {
        QSize source, view;
        int edge;
        QSize picture;
    } cases[] = {
        {{2560, 1440}, {1035, 800}, 2560, {1035, 582}},
        {{2560, 1440}, {1920, 600}, 2560, {1066, 600}},
        {{1280, 720}, {4000, 4000}, 2560, {1280, 720}},
        {{3440, 1440}, {4000, 4000}, 1440, {1440, 602}},
        {{1279, 777}, {1279, 777}, 2560, {1279, 777}},
        {{1920, 1080}, {1, 1}, 2560, {1, 1}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StreamEncoder::pictureSize(c.source, c.view, c.edge), c.picture) << c.view.width() << "x" << c.view.height();
}

// Whatever the sizes (odd ones too), the guest's picture built from the frames is the screen, and
// an unchanged screen sends nothing, whether damage says so or every tile is compared.
TEST(StreamEncoder, TheGuestsPictureIsTheScreenAndOnlyChangesAreSent)
{
    struct Case {
        QSize source, view;
    } cases[] = {{{1280, 720}, {640, 400}}, {{1279, 777}, {1279, 777}}, {{1280, 720}, {640, 360}}, {{1001, 601}, {700, 700}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.source.width()) + "→" + std::to_string(c.view.width()));
        StreamEncoder encoder;
        StreamPicture picture;
        QImage screen = desktop(c.source.width(), c.source.height());
        const auto first = encode(encoder, screen, askFor(c.view, true));
        ASSERT_TRUE(first.ok);
        picture.apply(first.picture, first.tiles);
        EXPECT_EQ(covered(first.tiles, first.picture), QRect(QPoint(0, 0), first.picture));
        EXPECT_LT(meanError(picture.image(), screen), 4.0);

        EXPECT_TRUE(encode(encoder, screen, askFor(c.view), QList<QRect>()).tiles.isEmpty());
        EXPECT_TRUE(encode(encoder, screen, askFor(c.view)).tiles.isEmpty()) << "an unchanged screen compared tile by tile";
        EXPECT_FALSE(encoder.hasWork(c.source, askFor(c.view)));

        // One word typed into the window: a small patch, sent alone, and the picture follows.
        const QRect typed(c.source.width() / 4, c.source.height() / 4, 60, 14);
        QPainter(&screen).fillRect(typed, QColor(200, 20, 20));
        const auto second = encode(encoder, screen, askFor(c.view), QList<QRect>{typed});
        ASSERT_FALSE(second.tiles.isEmpty());
        const QRect sent = covered(second.tiles, second.picture);
        const double scale = double(second.picture.width()) / c.source.width();
        EXPECT_LE(sent.width() * sent.height(), (typed.width() * scale + 40) * (typed.height() * scale + 40))
            << "far more than the change was sent";
        picture.apply(second.picture, second.tiles);
        EXPECT_LT(meanError(picture.image(), screen), 4.0);
    }
}

// A region of one colour goes as three bytes, not as a JPEG.
TEST(StreamEncoder, AFlatRegionIsOneColour)
{
    StreamEncoder encoder;
    QImage screen(640, 360, QImage::Format_RGB32);
    screen.fill(QColor(10, 120, 200));
    const auto frame = encode(encoder, screen, askFor(screen.size(), true));
    const auto tiles = quelto::parseTiles(frame.tiles, frame.picture);
    ASSERT_EQ(tiles.size(), 1);
    EXPECT_EQ(tiles[0].kind, TileKind::solid);
    StreamPicture picture;
    picture.apply(frame.picture, frame.tiles);
    const QColor shown = picture.image().pixelColor(300, 200);
    EXPECT_NEAR(shown.red(), 10, 2);
    EXPECT_NEAR(shown.green(), 120, 2);
    EXPECT_NEAR(shown.blue(), 200, 2);
}

// What went out at a low quality comes again sharp once still, once; what is already sharp does
// not; and the sharpening waits for the screen to be still.
TEST(StreamEncoder, RegionsSentBlurredComeAgainSharpOnceStill)
{
    StreamEncoder encoder;
    const QImage screen = desktop(1280, 720);
    StreamEncoder::Ask blurred = askFor(QSize(1280, 720), true);
    blurred.quality = 20;
    const auto first = encode(encoder, screen, blurred);
    StreamPicture picture;
    picture.apply(first.picture, first.tiles);
    const double blurredError = meanError(picture.image(), screen);

    StreamEncoder::Ask refine = askFor(QSize(1280, 720));
    refine.refine = true;
    refine.refineQuality = 90;
    refine.refineAfterMs = 60000;
    EXPECT_FALSE(encoder.hasWork(screen.size(), refine)) << "sharpened before it was still";
    refine.refineAfterMs = 0;
    EXPECT_TRUE(encoder.hasWork(screen.size(), refine));
    const auto sharp = encode(encoder, screen, refine, QList<QRect>());
    ASSERT_FALSE(sharp.tiles.isEmpty());
    EXPECT_GT(sharp.tiles.size(), first.tiles.size());
    picture.apply(sharp.picture, sharp.tiles);
    EXPECT_LT(meanError(picture.image(), screen), blurredError * 0.7);
    EXPECT_TRUE(encode(encoder, screen, refine, QList<QRect>()).tiles.isEmpty()) << "sharpened twice";
    EXPECT_FALSE(encoder.hasWork(screen.size(), refine));
}

// Another view is another picture: whole, at the new size.
TEST(StreamEncoder, ANewViewGivesAWholePictureOfItsSize)
{
    StreamEncoder encoder;
    const QImage screen = desktop(1280, 720);
    encode(encoder, screen, askFor(QSize(640, 360), true));
    EXPECT_TRUE(encoder.hasWork(screen.size(), askFor(QSize(320, 180))));
    const auto frame = encode(encoder, screen, askFor(QSize(320, 180)), QList<QRect>());
    EXPECT_EQ(frame.picture, QSize(320, 180));
    EXPECT_EQ(covered(frame.tiles, frame.picture), QRect(0, 0, 320, 180));
}

namespace {

// Noise: the hardest picture to compress, for the frame limits.
QImage noise(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(11);
    for (int y = 0; y < h; ++y)
        random.fillRange(reinterpret_cast<quint32 *>(image.scanLine(y)), w);
    return image;
}

} // namespace

// A tile inside a joined rectangle goes at the rectangle's quality though it did not change: it
// is sharpened later like the tiles that changed, not taken for sharp for good.
TEST(StreamEncoder, TilesJoinedIntoABlurredRegionComeAgainSharp)
{
    StreamEncoder encoder;
    QImage screen = desktop(640, 360);
    StreamEncoder::Ask sharp = askFor(QSize(640, 360), true);
    sharp.quality = 90;
    encode(encoder, screen, sharp);
    // The middle tile was sent sharp long enough ago; its neighbours change now, and the three
    // go as one region at a low quality.
    QElapsedTimer still;
    still.start();
    while (still.elapsed() < 250)
        QThread::msleep(10);
    QPainter(&screen).fillRect(QRect(0, 0, 16, 16), Qt::red);
    QPainter(&screen).fillRect(QRect(32, 0, 16, 16), Qt::blue);
    StreamEncoder::Ask busy = askFor(QSize(640, 360));
    busy.quality = 20;
    const auto change = encode(encoder, screen, busy, QList<QRect>{QRect(0, 0, 48, 16)});
    ASSERT_EQ(covered(change.tiles, change.picture), QRect(0, 0, 48, 16)) << "the fixture expects one joined region";

    StreamEncoder::Ask refine = askFor(QSize(640, 360));
    refine.refine = true;
    refine.refineQuality = 90;
    refine.refineAfterMs = 200;  // the middle tile has been still that long, its neighbours not
    ASSERT_TRUE(encoder.hasWork(screen.size(), refine)) << "the middle tile was noted as sharp";
    const auto again = encode(encoder, screen, refine, QList<QRect>());
    EXPECT_TRUE(covered(again.tiles, again.picture).contains(QRect(16, 0, 16, 16)));
}

// Sharpening that does not fit in one frame goes a part at a time, each frame within the limit,
// until all of it is sharp; then an unchanged screen costs nothing. At the small frame edge the
// limit is the small edge's budget, for changes and sharpening alike.
TEST(StreamEncoder, SharpeningGoesAPartPerFrameWithinTheEdgesLimit)
{
    struct Case {
        const char *name;
        int edge;
        QSize screen;
    } cases[] = {
        {"the large edge", 2560, QSize(2560, 1440)},
        {"the small edge", 1440, QSize(1440, 810)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StreamEncoder encoder;
        const QImage screen = noise(c.screen.width(), c.screen.height());
        const qsizetype limit = quelto::streamFrameLimit(c.edge);
        StreamEncoder::Ask first = askFor(c.screen, true);
        first.edge = c.edge;
        first.quality = 85;
        const auto whole = encode(encoder, screen, first);
        ASSERT_TRUE(whole.ok);
        EXPECT_LE(whole.tiles.size(), limit);

        StreamEncoder::Ask refine = askFor(c.screen);
        refine.edge = c.edge;
        refine.refine = true;
        refine.refineQuality = 95;
        refine.refineAfterMs = 0;
        int frames = 0;
        qsizetype bytes = 0;
        while (encoder.hasWork(screen.size(), refine) && frames < 40) {
            const auto part = encode(encoder, screen, refine, QList<QRect>());
            ASSERT_TRUE(part.ok);
            ASSERT_FALSE(part.tiles.isEmpty()) << "work left, but nothing sent, frame " << frames;
            EXPECT_LE(part.tiles.size(), limit);
            bytes += part.tiles.size();
            ++frames;
        }
        EXPECT_FALSE(encoder.hasWork(screen.size(), refine)) << "still not sharp after " << frames << " frames";
        EXPECT_GT(frames, 1) << "the fixture is meant not to fit in one frame";
        EXPECT_GT(bytes, limit);
    }
}
