#include "runner/frame_encoder.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QRandomGenerator>

using quelto::runner::FrameEncoder;

namespace {

QImage noise(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(11);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = random.generate() | 0xFF000000u;
    }
    return image;
}

QImage split(int w, int h)
{
    // Left half dark, right half light, and the last columns and rows a colour of their own: the
    // edges of an odd picture come from its own pixels, not from whatever lies past them.
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, x >= w - 24 || y >= h - 24 ? qRgb(250, 30, 30) : x < w / 2 ? qRgb(20, 20, 20) : qRgb(230, 230, 230));
    return image;
}

std::optional<QByteArray> encode(FrameEncoder &encoder, const QImage &image, int edge)
{
    return encoder.encode(image.constBits(), image.width(), image.height(), int(image.bytesPerLine()), edge);
}

} // namespace

TEST(FrameEncoder, OddSizesEncodeTheirOwnPixelsAndTheSameBytesEachTime)
{
    // Sizes people have: an odd virtual machine screen unscaled, odd widths and heights scaled.
    struct Case {
        int width, height, edge;
        QSize out;
    } cases[] = {{1279, 777, 2560, {1279, 777}}, {3440, 1440, 1440, {1440, 603}}, {1001, 1001, 2560, {1001, 1001}},
                 {3001, 1201, 1440, {1440, 576}}, {777, 1279, 1440, {777, 1279}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " edge " << c.edge);
        const QImage picture = split(c.width, c.height);
        FrameEncoder first, second;
        const auto a = encode(first, picture, c.edge);
        ASSERT_TRUE(a && !a->isEmpty());
        // Another encoder whose buffers came from a heap full of other pictures.
        ASSERT_TRUE(encode(second, noise(c.width + 3, c.height + 1), c.edge));
        const auto b = encode(second, picture, c.edge);
        ASSERT_TRUE(b);
        EXPECT_EQ(*a, *b);
        const QImage image = QImage::fromData(*a, "JPEG");
        ASSERT_EQ(image.size(), c.out);
        const QRgb corner = image.pixel(image.width() - 1, image.height() - 1);
        EXPECT_GT(qRed(corner), 160);
        EXPECT_LT(qGreen(corner), 110);
    }
}

TEST(FrameEncoder, TheLaddersSmallerStepAtAnOddSize)
{
    // A picture no quality fits at full size within the budget: the 1600 step, 1600×675.
    const QImage picture = noise(2560, 1080);
    FrameEncoder encoder;
    const auto jpeg = encode(encoder, picture, 2560);
    ASSERT_TRUE(jpeg && !jpeg->isEmpty());
    EXPECT_LE(jpeg->size(), 1572864);
    EXPECT_EQ(QImage::fromData(*jpeg, "JPEG").size(), QSize(1600, 675));
    FrameEncoder other;
    EXPECT_EQ(encode(other, picture, 2560), jpeg);
}
