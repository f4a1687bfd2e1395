// The streaming extension's wire forms and the guest's picture.
#include "core/errors.h"
#include "core/jpeg_scans.h"
#include "parts/desktop/stream_picture.h"
#include "protocol/session.h"
#include "protocol/stream.h"
#include "support/support.h"

#include <QtEndian>
#include <gtest/gtest.h>

using namespace quelto;

namespace {

// Gives the bytes of one region; joining several results with + makes a payload of several
// regions. The tests also use it to write regions that parseTiles has to refuse.
QByteArray tile(TileKind kind, const QRect &rect, const QByteArray &data)
{
    QByteArray payload;
    appendTile(payload, kind, rect, data);
    return payload;
}

// Returns the message of a FormatError, or an empty string when the action succeeds. None of the
// expected messages is empty, so an action that wrongly succeeds still fails its check.
std::string formatError(const std::function<void()> &action)
{
    try {
        action();
    } catch (const FormatError &error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(StreamLines, TheOfferIsTheIntegerOneAfterTheOthers)
{
    EXPECT_EQ(SessionRequest(AccessMode::control, true, 2560, true, true, true).encode(),
              R"({"version":1,"type":"session.request","access":"control","desktop":1,"frameEdge":2560,"input":2,"same":1,"stream":1})");
    EXPECT_EQ(SessionRequest(AccessMode::view, false, 2560, false, false, true).encode(),
              R"({"version":1,"type":"session.request","access":"view"})");
    // The text stops right after the colon, so each value is added as raw JSON and the closing
    // brace after it. This keeps 1, 1.0, "1" and true apart.
    const QString base = R"({"version":1,"type":"session.request","access":"view","desktop":1,"frameEdge":2560,"stream":)";
    for (const auto &[value, offered] : std::initializer_list<std::pair<const char *, bool>>{
             {"1", true}, {"1.0", false}, {"\"1\"", false}, {"true", false}, {"2", false}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(SessionRequest::decode(base + value + "}").streaming(), offered);
    }
}

TEST(StreamLines, FrameHeaders)
{
    const auto header = StreamHeader::parse("frame 12 10 1035 582 4096");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->seq, 12);
    EXPECT_EQ(header->acked, 10);
    EXPECT_EQ(header->picture, QSize(1035, 582));
    EXPECT_EQ(header->bytes, 4096);
    EXPECT_EQ(header->encode(), "frame 12 10 1035 582 4096");
    // A line of another kind gives an empty result and no exception, so a caller can go on to try
    // it as something else. The exception is kept for lines that begin as a frame header but break
    // its rules, as below.
    EXPECT_FALSE(StreamHeader::parse("image AAAA"));
    EXPECT_FALSE(StreamHeader::parse("frame?"));
    // The message tells the rules apart: picture size, number of bytes, or the form of the line.
    // Numbers have a single spelling, so 01 and 1e3 are refused, as are double and trailing
    // spaces.
    struct Case {
        const char *line;
        std::string error;
    } refused[] = {
        {"frame 1 0 2561 100 10", "Unsupported desktop frame dimensions"},
        {"frame 1 0 0 100 10", "Unsupported desktop frame dimensions"},
        {"frame 1 0 100 100 1572865", "Invalid desktop JPEG"},
        {"frame 1 0 100 100", "Invalid desktop stream frame"},
        {"frame 1 0 100 100 10 ", "Invalid desktop stream frame"},
        {"frame 1  0 100 100 10", "Invalid desktop stream frame"},
        {"frame 01 0 100 100 10", "Invalid desktop stream frame"},
        {"frame -1 0 100 100 10", "Invalid desktop stream frame"},
        {"frame 1 0 100 100 1e3", "Invalid desktop stream frame"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(formatError([&] { StreamHeader::parse(c.line); }), c.error) << c.line;
    // The byte limit is inclusive: 1572864 is 1.5 × 1024 × 1024 and passes, while 1572865 is
    // refused above.
    EXPECT_EQ(StreamHeader::parse("frame 1 0 100 100 1572864")->bytes, 1572864);
}

TEST(StreamLines, ViewsAndAcknowledgements)
{
    EXPECT_EQ(parseViewLine(viewLine(QSize(1035, 800)).toLatin1()), std::optional(QSize(1035, 800)));
    EXPECT_EQ(parseAckLine(ackLine(7).toLatin1()), std::optional<qint64>(7));
    // These parsers return nothing for a bad line where StreamHeader::parse would throw. A side of
    // 0 or 16385 is out of range, and 010 fails for its leading zero.
    for (const char *line : {"view 0 10", "view 10", "view 16385 10", "view 10 10 ", "view 010 10", "view a b", "views 1 1"})
        EXPECT_FALSE(parseViewLine(line)) << line;
    // Acknowledgement numbers start at 1, so "ack 0" is refused.
    for (const char *line : {"ack 0", "ack", "ack 1 2", "ack -1", "ack 01"})
        EXPECT_FALSE(parseAckLine(line)) << line;
}

TEST(StreamTiles, RegionsAreReadWhereTheyLieAndRefusedOutsideThePicture)
{
    const QByteArray jpeg = testkit::makeJpeg(16, 16);
    // The region on the right is written first, and the checks below expect it first: regions keep
    // the order of the payload and are not sorted by position. A solid region carries three bytes,
    // one colour.
    const QByteArray payload = tile(TileKind::jpeg, QRect(16, 0, 16, 16), jpeg) + tile(TileKind::solid, QRect(0, 0, 8, 8), "\x01\x02\x03");
    const auto tiles = parseTiles(payload, QSize(32, 16));
    ASSERT_EQ(tiles.size(), 2);
    EXPECT_EQ(tiles[0].rect, QRect(16, 0, 16, 16));
    EXPECT_EQ(tiles[0].data, jpeg);
    EXPECT_EQ(tiles[1].kind, TileKind::solid);
    EXPECT_TRUE(parseTiles({}, QSize(1, 1)).isEmpty());

    QByteArray longer = tile(TileKind::solid, QRect(0, 0, 4, 4), "abc");
    // The data length is a big-endian 32-bit number starting at byte 9. It is raised from 3 to 4
    // while three bytes still follow, so reading by the stated length would run past the end.
    qToBigEndian(quint32(4), reinterpret_cast<uchar *>(longer.data()) + 9);
    QByteArray many;
    // The <= makes one region more than the limit.
    for (int i = 0; i <= kMaxStreamTiles; ++i)
        many += tile(TileKind::solid, QRect(0, 0, 1, 1), "abc");
    const QByteArray whole = tile(TileKind::solid, QRect(0, 0, 32, 16), "abc");
    struct Case {
        const char *name;
        QByteArray payload;
        std::string error;
        // Most cases use this default picture. The one with too many regions takes 64×64, which
        // raises the area allowance from 2 × 512 to 2 × 4096 pixels, so that it is refused for the
        // number of regions and not for their area.
        QSize picture{32, 16};
    } refused[] = {
        {"past the right edge", tile(TileKind::solid, QRect(30, 0, 3, 1), "abc"), "Unsupported desktop frame dimensions"},
        {"past the bottom", tile(TileKind::solid, QRect(0, 15, 1, 2), "abc"), "Unsupported desktop frame dimensions"},
        {"no area", tile(TileKind::solid, QRect(0, 0, 0, 4), "abc"), "Unsupported desktop frame dimensions"},
        {"a solid of four bytes", tile(TileKind::solid, QRect(0, 0, 4, 4), "abcd"), "Invalid desktop JPEG"},
        {"a JPEG under 12 bytes", tile(TileKind::jpeg, QRect(0, 0, 4, 4), "\xFF\xD8\xFF\xD9"), "Invalid desktop JPEG"},
        {"an unknown kind", tile(TileKind(0), QRect(0, 0, 4, 4), "abc"), "Invalid desktop JPEG"},
        {"a header cut short", tile(TileKind::solid, QRect(0, 0, 4, 4), "abc").left(10), "Invalid desktop JPEG"},
        {"data longer than what is left", longer, "Invalid desktop JPEG"},
        {"more regions than allowed", many, "Invalid desktop JPEG", QSize(64, 64)},
        // Each region may be the whole picture; together they may not cost more than drawing
        // it twice (what changed, and what is sent again sharper).
        {"regions covering the picture three times", whole + whole + whole, "Unsupported desktop frame dimensions"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(formatError([&] { parseTiles(c.payload, c.picture); }), c.error) << c.name;
    // Two full regions cost 2 × 512 = 1024 pixels, exactly the allowance; the third one above
    // brings it to 1536.
    EXPECT_EQ(parseTiles(whole + whole, QSize(32, 16)).size(), 2) << "twice the picture is allowed";
}

// The scan limit counts scans, found by walking the markers: bytes inside a comment are no scan,
// while a progressive JPEG's scans all count.
TEST(JpegScans, ScansAreCountedByTheirMarkersNotByTheirBytes)
{
    const QByteArray baseline = testkit::makeJpeg(32, 16);
    EXPECT_EQ(core::jpegScanCount(baseline), 1);
    // A comment right after the start of the image, holding FF DA forty times.
    const QByteArray text = QByteArray("\xFF\xDA", 2).repeated(40);
    QByteArray comment("\xFF\xFE", 2);
    // The length counts its own two bytes: 80 bytes of text give 82, written as 00 52. A walker
    // that trusts it jumps over all forty false markers.
    comment += char((text.size() + 2) >> 8);
    comment += char((text.size() + 2) & 0xFF);
    comment += text;
    // The first two bytes are the start marker, which has to stay in front of the comment.
    const QByteArray commented = baseline.left(2) + comment + baseline.mid(2);
    EXPECT_EQ(core::jpegScanCount(commented), 1);
    EXPECT_FALSE(QImage::fromData(commented, "JPEG").isNull()) << "the fixture is a valid JPEG";

    // Scans beyond the limit: one scan's segments repeated (a decoder would take a pass each).
    const qsizetype sos = baseline.indexOf(QByteArray("\xFF\xDA", 2));
    // Takes everything from the scan marker up to, but not including, the two bytes of the end
    // marker. With the end marker inside, the repeated image would end after its first scan.
    const QByteArray scan = baseline.mid(sos, baseline.size() - 2 - sos);
    QByteArray many = baseline.left(sos);
    for (int i = 0; i <= core::kMaxJpegScans; ++i)
        many += scan;
    many += QByteArray("\xFF\xD9", 2);
    EXPECT_GT(core::jpegScanCount(many), core::kMaxJpegScans);
}

TEST(StreamPictureTest, RegionsAreDrawnOverTheLastPicture)
{
    StreamPicture picture;
    picture.apply(QSize(32, 16), tile(TileKind::solid, QRect(0, 0, 32, 16), QByteArray("\x10\x20\x30", 3)));
    EXPECT_EQ(picture.image().size(), QSize(32, 16));
    EXPECT_EQ(picture.image().pixel(31, 15), qRgb(0x10, 0x20, 0x30));
    // A white JPEG on the right half: the left keeps its colour.
    QImage white(16, 16, QImage::Format_RGB32);
    white.fill(Qt::white);
    picture.apply(QSize(32, 16), tile(TileKind::jpeg, QRect(16, 0, 16, 16), testkit::jpegOf(white)));
    EXPECT_EQ(picture.image().pixel(0, 0), qRgb(0x10, 0x20, 0x30));
    // JPEG is lossy, so the white is checked with a margin and not for an exact value.
    EXPECT_GE(qGray(picture.image().pixel(20, 8)), 250);
    // Another size is another picture, black until drawn.
    picture.apply(QSize(8, 8), tile(TileKind::solid, QRect(0, 0, 4, 4), QByteArray("\xff\xff\xff", 3)));
    EXPECT_EQ(picture.image().size(), QSize(8, 8));
    // The region covers just the top left 4×4, so the far corner shows that nothing of the old
    // picture was carried over.
    EXPECT_EQ(picture.image().pixel(7, 7), qRgb(0, 0, 0));
}

TEST(StreamPictureTest, DecodeBombsAndBrokenJpegsAreRefused)
{
    // Many scans over a tiny region: costs passes, not pixels.
    QByteArray scans = testkit::makeJpeg(16, 16);
    // Each inserted group is a scan marker with length 2, meaning an empty header. They go in
    // before the end marker, giving 41 scans with the original one while the image stays at 16×16.
    scans.insert(scans.size() - 2, QByteArray("\xFF\xDA\x00\x02", 4).repeated(40));
    // The JPEG is sound, but its 64×64 pixels do not match the 16×16 region it is sent for. Its
    // own size has to be checked, since the region alone would make it look cheap.
    const QByteArray big = testkit::makeJpeg(64, 64);
    const QByteArray whole = tile(TileKind::solid, QRect(0, 0, 32, 16), "abc");
    struct Case {
        const char *name;
        QByteArray payload;
        std::string error;
        QSize picture{32, 16};
    } refused[] = {
        {"too many scans", tile(TileKind::jpeg, QRect(0, 0, 16, 16), scans), "Invalid desktop JPEG"},
        {"a JPEG larger than its region", tile(TileKind::jpeg, QRect(0, 0, 16, 16), big), "Unsupported desktop frame dimensions"},
        {"not a JPEG", tile(TileKind::jpeg, QRect(0, 0, 16, 16), QByteArray(64, '\x55')), "Invalid desktop JPEG"},
    };
    for (const auto &c : refused) {
        // Each case gets a new picture, so what one refused payload leaves behind cannot affect
        // the next.
        StreamPicture picture;
        EXPECT_EQ(formatError([&] { picture.apply(QSize(64, 64), c.payload); }), c.error) << c.name;
    }
}
