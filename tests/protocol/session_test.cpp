/*
 * Checks the texts and bytes that a session's two sides exchange: the request that opens it, the
 * JPEG pictures and the input commands. The helpers build small JPEGs byte by byte and turn a
 * refusal into its message, so a test can tell which rule was broken and not just that something
 * threw. Requests are compared as exact text, then decoded from hand-written JSON to pin down how
 * each offer is recognised. Frames and commands are tried on both sides of their limits. The tests
 * share no state and can run in any order.
 */
#include "core/errors.h"
#include "protocol/session.h"
#include "support/support.h"

#include <gtest/gtest.h>

using namespace quelto;

namespace {

// Runs f and returns the text of the FormatError it throws. If nothing is thrown the result is "no
// error", which matches no expected message, so a refusal that fails to happen shows up as a
// failed comparison. Exceptions of other types are not caught here and fail the test by
// themselves.
template<typename F>
std::string formatMessage(F &&f)
{
    try {
        f();
    } catch (const FormatError &error) {
        return error.what();
    }
    return "no error";
}

// A minimal JPEG skeleton: SOI, the given segments, EOI.
QByteArray jpegWith(const QByteArray &segments, qsizetype padTo = 0)
{
    QByteArray bytes("\xFF\xD8", 2);
    bytes += segments;
    // padTo is the size of the finished image, so the two bytes of the end marker are set aside
    // first. With a 13-byte frame header, 2 + 13 + 2 = 17 bytes are needed; padTo 100 then adds 83
    // zeros between the header and the end marker. A padTo of 17 or less adds nothing.
    if (padTo > bytes.size() + 2)
        bytes += QByteArray(padTo - bytes.size() - 2, '\0');
    bytes += QByteArray("\xFF\xD9", 2);
    return bytes;
}

// Builds a 13-byte frame header for an image with one component. The marker decides the kind of
// JPEG, and no range is checked, so tests can also ask for sizes that must be refused.
QByteArray frameHeader(unsigned char marker, int width, int height)
{
    QByteArray s;
    s += char(0xFF);
    s += char(marker);
    // The length counts its own two bytes but not the marker: 2 + 1 for the precision + 4 for the
    // size + 4 for the component data = 11.
    s += char(0), s += char(11); // length 11
    s += char(8);
    // JPEG stores the height before the width, high byte first: 1600 becomes 06 40 and 2560
    // becomes 0A 00. Swapping these lines would swap the dimensions read back.
    s += char(height >> 8), s += char(height & 0xFF);
    s += char(width >> 8), s += char(width & 0xFF);
    s += char(1), s += char(1), s += char(0x11), s += char(0);
    return s;
}

QByteArray segment(unsigned char marker, int payload)
{
    QByteArray s;
    s += char(0xFF);
    s += char(marker);
    // The length field includes itself, hence the + 2: a payload of 4000 gives 4002, written as 0F
    // A2. The field has 16 bits, so a payload above 65533 would not fit.
    s += char((payload + 2) >> 8), s += char((payload + 2) & 0xFF);
    s += QByteArray(payload, 'x');
    return s;
}

} // namespace

TEST(SessionRequest, EncodesCompactJsonInKeyOrder)
{
    // The comparison is on the whole string, so a space, a reordered key or an extra member fails
    // it.
    EXPECT_EQ(SessionRequest(AccessMode::control, true, 2560).encode(),
              R"({"version":1,"type":"session.request","access":"control","desktop":1,"frameEdge":2560})");
    // Without the desktop the edge is left out too, even though 2560 was passed in.
    EXPECT_EQ(SessionRequest(AccessMode::view, false, 2560).encode(),
              R"({"version":1,"type":"session.request","access":"view"})");
    // The input extension's offer comes last, and only with control and frames.
    EXPECT_EQ(SessionRequest(AccessMode::control, true, 2560, true).encode(),
              R"({"version":1,"type":"session.request","access":"control","desktop":1,"frameEdge":2560,"input":2})");
    // The input offer is dropped without an error when the access is view, and on the next check
    // when there is no desktop. The caller may pass true in both cases.
    EXPECT_EQ(SessionRequest(AccessMode::view, true, 2560, true).encode(),
              R"({"version":1,"type":"session.request","access":"view","desktop":1,"frameEdge":2560})");
    EXPECT_EQ(SessionRequest(AccessMode::control, false, 2560, true).encode(),
              R"({"version":1,"type":"session.request","access":"control"})");
    // The unchanged-screen offer follows it, with frames in either mode.
    EXPECT_EQ(SessionRequest(AccessMode::control, true, 2560, true, true).encode(),
              R"({"version":1,"type":"session.request","access":"control","desktop":1,"frameEdge":2560,"input":2,"same":1})");
    EXPECT_EQ(SessionRequest(AccessMode::view, true, 1440, false, true).encode(),
              R"({"version":1,"type":"session.request","access":"view","desktop":1,"frameEdge":1440,"same":1})");
    EXPECT_EQ(SessionRequest(AccessMode::view, false, 2560, false, true).encode(),
              R"({"version":1,"type":"session.request","access":"view"})");
}

TEST(SessionRequest, TheInputOfferIsExactlyTheNumberTwoWithControlAndFrames)
{
    // The second placeholder stands outside quotes, so the value goes in as raw JSON. That lets 2,
    // 2.0, "2" and true reach the decoder as different tokens; a reader that turned 2.0 into 2
    // would fail the second case.
    const QString base = R"({"version":1,"type":"session.request","access":"%1","desktop":1,"frameEdge":2560,"input":%2})";
    struct Case {
        const char *access;
        const char *input;
        bool offered;
    } cases[] = {
        {"control", "2", true},    {"control", "2.0", false}, {"control", "\"2\"", false}, {"control", "3", false},
        {"control", "true", false}, {"view", "2", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SessionRequest::decode(base.arg(c.access, c.input)).extendedInput(), c.offered) << c.access << c.input;
    // The value is right and the access is control, but there is no desktop member, so the offer
    // does not count.
    EXPECT_FALSE(SessionRequest::decode(R"({"version":1,"type":"session.request","access":"control","input":2})").extendedInput());
}

TEST(SessionRequest, TheUnchangedScreenOfferIsExactlyTheNumberOneWithFrames)
{
    const QString base = R"({"version":1,"type":"session.request","access":"%1","desktop":1,"frameEdge":2560,"same":%2})";
    struct Case {
        const char *access;
        const char *same;
        bool offered;
    } cases[] = {
        {"view", "1", true},       {"control", "1", true},  {"view", "1.0", false}, {"view", "\"1\"", false},
        {"view", "true", false},   {"view", "2", false},    {"view", "0", false},
    };
    // Unlike the input offer, this one is accepted with view as well as with control. A value of
    // the wrong form means "not offered" and does not make the request fail.
    for (const auto &c : cases)
        EXPECT_EQ(SessionRequest::decode(base.arg(c.access, c.same)).sameFrames(), c.offered) << c.access << c.same;
    EXPECT_FALSE(SessionRequest::decode(R"({"version":1,"type":"session.request","access":"view","same":1})").sameFrames());
    const auto both = SessionRequest(AccessMode::control, true, 2560, true, true);
    // Decoding what was encoded must give an equal request, which shows that the two offers can
    // stand side by side without one hiding the other.
    EXPECT_EQ(SessionRequest::decode(both.encode()), both);
}

TEST(SessionRequest, TheKeyTapOfferIsExactlyTheNumberOneWithTheInputOffer)
{
    // Last of the request's members, and only where the input extension is offered too.
    const SessionRequest all(AccessMode::control, true, 2560, true, true, true, true, true, true);
    EXPECT_TRUE(all.encode().endsWith(R"("files":1,"tap":1})")) << all.encode().toStdString();
    EXPECT_EQ(SessionRequest::decode(all.encode()), all);
    // The last argument is true in both of these requests, yet taps() is false: first because the
    // input offer is missing, then because the access is view. The rule is applied when a request
    // is built, not just when one is decoded.
    EXPECT_FALSE(SessionRequest(AccessMode::control, true, 2560, false, true, true, true, true, true).taps());
    EXPECT_FALSE(SessionRequest(AccessMode::view, true, 2560, true, true, true, true, true, true).taps());

    const QString base = R"({"version":1,"type":"session.request","access":"%1","desktop":1,"frameEdge":2560,"input":%2,"tap":%3})";
    struct Case {
        const char *access, *input, *tap;
        bool offered;
    } cases[] = {
        {"control", "2", "1", true},   {"control", "2", "1.0", false}, {"control", "2", "\"1\"", false},
        {"control", "2", "true", false}, {"control", "2", "2", false},  {"control", "3", "1", false},
        {"view", "2", "1", false},
    };
    // In the case with input 3, the tap value is a correct 1 but the input offer it depends on is
    // not recognised, so the tap offer falls with it.
    for (const auto &c : cases)
        EXPECT_EQ(SessionRequest::decode(base.arg(c.access, c.input, c.tap)).taps(), c.offered) << c.access << c.input << c.tap;
}

TEST(SessionRequest, DecodesWithTheLenientFieldRules)
{
    // An optional member of the wrong type counts as absent and does not cause a refusal.
    // "desktop":true is not the number 1, so there is no desktop; "frameEdge":"2560" is a string,
    // so the edge falls back to 1440. Unknown members are skipped and the order of keys does not
    // matter.
    struct Case {
        const char *line;
        AccessMode access;
        bool desktop;
        int edge;
    } cases[] = {
        {R"({"version":1,"type":"session.request","access":"control","desktop":1,"frameEdge":2560})", AccessMode::control, true, 2560},
        {R"({"version":1,"type":"session.request","access":"view","desktop":1})", AccessMode::view, true, 1440},
        {R"({"version":1,"type":"session.request","access":"view","desktop":true,"frameEdge":1440})", AccessMode::view, false, 1440},
        {R"({"version":1,"type":"session.request","access":"view","desktop":1,"frameEdge":"2560"})", AccessMode::view, true, 1440},
        {R"({"type":"session.request","version":1,"access":"view","extra":[1,2]})", AccessMode::view, false, 1440},
    };
    for (const auto &c : cases) {
        const auto request = SessionRequest::decode(QString::fromUtf8(c.line));
        EXPECT_EQ(request.access(), c.access) << c.line;
        EXPECT_EQ(request.desktop(), c.desktop) << c.line;
        EXPECT_EQ(request.frameEdge(), c.edge) << c.line;
    }
    const auto roundTrip = SessionRequest(AccessMode::control, true, 2560);
    EXPECT_EQ(SessionRequest::decode(roundTrip.encode()), roundTrip);
}

TEST(SessionRequest, RefusesBadRequests)
{
    // One message covers a bad version, a bad or absent type, and valid JSON that is no object at
    // all. The version must be the integer 1, so 1.0 and "1" are refused. The access mode has its
    // own message and is matched with regard to case, and unlike the optional members it has no
    // default.
    const char *wrongVersion = "Expected a version 1 session.request";
    struct Case {
        const char *line;
        const char *message;
    } cases[] = {
        {R"({"version":1.0,"type":"session.request","access":"view"})", wrongVersion},
        {R"({"version":2,"type":"session.request","access":"view"})", wrongVersion},
        {R"({"version":"1","type":"session.request","access":"view"})", wrongVersion},
        {R"({"version":1,"type":"session.other","access":"view"})", wrongVersion},
        {R"({"version":1,"access":"view"})", wrongVersion},
        {R"([1,2])", wrongVersion},
        {R"("text")", wrongVersion},
        {R"({"version":1,"type":"session.request","access":"admin"})", "Unknown session access mode"},
        {R"({"version":1,"type":"session.request","access":"View"})", "Unknown session access mode"},
        {R"({"version":1,"type":"session.request"})", "Unknown session access mode"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatMessage([&] { SessionRequest::decode(QString::fromUtf8(c.line)); }), c.message) << c.line;
    // For text that the JSON reader itself rejects, the type of the exception is checked and its
    // wording is left open.
    EXPECT_THROW(SessionRequest::decode(QStringLiteral("{not json")), FormatError);
    // A number too large for a double is the JSON reader's error too, not a crash (found by fuzzing).
    EXPECT_THROW(SessionRequest::decode(QStringLiteral(R"({"version":1,"type":"session.request","access":"view","frameEdge":1e400})")),
                 FormatError);
    // A null string is handled as malformed text and ends in the same exception type as the broken
    // JSON above.
    EXPECT_THROW(SessionRequest::decode(QString()), FormatError);
}

TEST(DesktopFrame, ReadsDimensionsFromBaselineAndProgressiveHeaders)
{
    const auto real = DesktopFrame::fromJpeg(testkit::makeJpeg(320, 200));
    EXPECT_EQ(real.width(), 320);
    EXPECT_EQ(real.height(), 200);

    // The progressive header (C2) comes after another segment with 14 bytes of payload, so the
    // reader has to use that segment's length to step over it before it finds the size.
    const auto progressive = DesktopFrame::fromJpeg(jpegWith(segment(0xE0, 14) + frameHeader(0xC2, 2560, 1600)));
    EXPECT_EQ(progressive.width(), 2560);
    EXPECT_EQ(progressive.height(), 1600);
}

TEST(DesktopFrame, RefusesBadImages)
{
    const char *invalid = "Invalid desktop JPEG";
    const char *dimensions = "Unsupported desktop frame dimensions";
    const QByteArray good = frameHeader(0xC0, 100, 100);
    // The first three cases break the envelope: a wrong start or end marker, or too few bytes. The
    // others have a sound envelope but give no usable size: one pixel too wide, zero width, a scan
    // (DA) before the frame header, an unsupported header kind (C1), no frame header, or bytes
    // where a marker should be. Lengths are passed explicitly because a zero byte would otherwise
    // end the literal.
    struct Case {
        QByteArray bytes;
        const char *message;
    } cases[] = {
        {QByteArray("\xFF\xD8\xFF\xD9xxxxxxx", 11), invalid},
        {QByteArray("\xFF\xD8", 2) + good + QByteArray("\xFF\xD8", 2), invalid},
        {QByteArray("\x00\xD8", 2) + good + QByteArray("\xFF\xD9", 2), invalid},
        {jpegWith(frameHeader(0xC0, 2561, 1440)), dimensions},
        {jpegWith(frameHeader(0xC0, 0, 10)), dimensions},
        {jpegWith(segment(0xDA, 4) + good), dimensions},
        {jpegWith(frameHeader(0xC1, 100, 100)), dimensions},
        {jpegWith(segment(0xE0, 4000)), dimensions},
        {jpegWith(QByteArray("\x00\x00\x00\x00\x00", 5) + good), dimensions},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatMessage([&] { DesktopFrame::fromJpeg(c.bytes); }), c.message);
}

TEST(DesktopFrame, SizeLimitsAreInclusive)
{
    // The zeros lie after the frame header, so the size is found before the reader could meet
    // them. The same zeros in front of the header would make the image fail.
    const auto largest = jpegWith(frameHeader(0xC0, 2560, 1600), kMaxJpegBytes);
    ASSERT_EQ(largest.size(), kMaxJpegBytes);
    EXPECT_EQ(DesktopFrame::fromJpeg(largest).width(), 2560);

    // One byte more gives the message for a bad image, not the one for dimensions, although
    // 2560×1600 is still allowed.
    const auto tooLarge = jpegWith(frameHeader(0xC0, 2560, 1600), kMaxJpegBytes + 1);
    EXPECT_EQ(formatMessage([&] { DesktopFrame::fromJpeg(tooLarge); }), "Invalid desktop JPEG");
}

TEST(DesktopFrame, ImageLineIsPaddedStandardBase64)
{
    // The image has 2 + 13 + 2 + 2 = 19 bytes, which is not a multiple of three, so the Base64
    // text needs padding: 28 characters ending in "==". The bytes FB FF and the FF that follows
    // them encode as "+///", which the URL-safe alphabet would write with other characters.
    const auto jpeg = jpegWith(frameHeader(0xC0, 1, 1) + QByteArray("\xFB\xFF", 2));
    const auto line = encodeDesktopFrame(DesktopFrame::fromJpeg(jpeg));
    ASSERT_TRUE(line.startsWith("image "));
    const QString body = line.mid(6);
    EXPECT_EQ(body.size() % 4, 0);
    EXPECT_EQ(QByteArray::fromBase64(body.toLatin1()), jpeg);
    EXPECT_TRUE(body.contains(u'+') || body.contains(u'/')) << "standard alphabet, not URL-safe";
}

TEST(DesktopInput, AcceptsTheThreeCommandForms)
{
    // A command is kept exactly as it was written, so "00000" and "041" keep their leading zeros.
    // The char values sit at the edges of the allowed code points: d7ff and e000 enclose the
    // surrogates, and 10ffff is the last one in Unicode.
    for (const char *good : {"click 10000 10000", "click 0 00000", "click 5000 1", "key enter", "key tab", "key backspace",
                             "key escape", "key left", "key right", "key up", "key down", "char 41", "char 1f600",
                             "char 041", "char 20", "char 7e", "char a0", "char d7ff", "char e000", "char 10ffff"}) {
        EXPECT_EQ(DesktopInput::parse(QString::fromUtf8(good)).command(), QString::fromUtf8(good));
    }
}

TEST(DesktopInput, RefusesEverythingElse)
{
    // The counterparts just past those edges: 10001 is out of range, 100000 has a sixth digit, 7f
    // and 9f are control characters, d800 and dfff are surrogates, and 110000 lies beyond Unicode.
    // Spaces and letter case count too, so "char 4A" and a trailing space are refused.
    for (const char *bad : {"click 10001 0", "click 0 100000", "click 1 2 ", "click 1", "click -1 5", " click 1 2",
                            "key Enter", "key space", "key home", "key ", "char 7f", "char 9f", "char d800", "char dfff",
                            "char 1f", "char 4A", "char 110000", "char 1", "char 1234567", "char zz", "", "input click 1 2"}) {
        EXPECT_EQ(formatMessage([&] { DesktopInput::parse(QString::fromUtf8(bad)); }), "Invalid desktop input") << bad;
    }
}

TEST(DesktopInput, TheExtensionsFormsPassOnlyWhenAgreed)
{
    for (const char *good : {"move 0 0", "move 10000 10000", "move 00042 7", "down left 1 2", "up left 1 2",
                             "down middle 10000 0", "up right 0 10000", "scroll 0 1", "scroll -10 10", "scroll 10 0",
                             "scroll 0 -1", "press a", "press ctrl+s", "press alt+tab", "press ctrl+alt+delete",
                             "press ctrl+alt+shift+super+f12", "press shift+home", "press super+0", "press pageup",
                             "press space", "press f1", "press enter"}) {
        EXPECT_EQ(DesktopInput::parse(QString::fromUtf8(good), true).command(), QString::fromUtf8(good));
        // The same text without the flag must fail, so a peer that has not agreed to the extension
        // cannot use its forms.
        EXPECT_EQ(formatMessage([&] { DesktopInput::parse(QString::fromUtf8(good)); }), "Invalid desktop input") << good;
    }
    // The base forms stay as they are.
    EXPECT_EQ(DesktopInput::parse("click 1 2", true).command(), "click 1 2");
    EXPECT_EQ(DesktopInput::parse("char 4e2d", true).command(), "char 4e2d");
}

TEST(DesktopInput, AModifierTapPassesOnlyWithBothExtensions)
{
    for (const char *good : {"tap ctrl", "tap alt", "tap shift", "tap super"}) {
        EXPECT_EQ(DesktopInput::parse(QString::fromUtf8(good), true, true).command(), QString::fromUtf8(good));
        EXPECT_EQ(formatMessage([&] { DesktopInput::parse(QString::fromUtf8(good), true); }), "Invalid desktop input") << good;
        // The tap flag does nothing by itself: with the input extension off, the command is
        // refused just as it is with the tap flag off.
        EXPECT_EQ(formatMessage([&] { DesktopInput::parse(QString::fromUtf8(good), false, true); }), "Invalid desktop input") << good;
    }
    // A tap takes exactly one modifier, in lower case and after a single space. "press super"
    // stays refused even with both flags set, so a modifier alone has to be sent as a tap.
    for (const char *bad : {"tap", "tap ", "tap meta", "tap Super", "tap super ", "tap  super", "tap ctrl+alt",
                            "tap super+a", "tap a", "tap enter", "press super", "press shift"}) {
        EXPECT_EQ(formatMessage([&] { DesktopInput::parse(QString::fromUtf8(bad), true, true); }), "Invalid desktop input") << bad;
    }
    // The other forms are unchanged by it.
    EXPECT_EQ(DesktopInput::parse("press super+a", true, true).command(), "press super+a");
}

TEST(DesktopInput, TheExtensionsFormsAreStrict)
{
    // Scroll steps run from -10 to 10, may not both be zero, and have one spelling each, so -0, 01
    // and +1 fail although "move 00042 7" passes. Modifiers must come in the order ctrl, alt,
    // shift, super without repeats, followed by one key: "ctrl+s" is fine, "s+ctrl" and
    // "shift+ctrl+s" are not.
    for (const char *bad : {"move 10001 0", "move 1", "move 1 2 ", "move -1 2", "down left 1", "down 1 2",
                            "down back 1 2", "up Left 1 2", "down left 1 100000", "scroll 0 0", "scroll 11 0",
                            "scroll 0 -11", "scroll -0 1", "scroll 01 1", "scroll +1 0", "scroll 1.5 0", "scroll 1",
                            "press", "press ", "press ctrl+", "press s+ctrl", "press shift+ctrl+s", "press ctrl+ctrl+s",
                            "press meta+s", "press f13", "press f0", "press A", "press ab", "press ctrl+alt",
                            "press pgup", "press ctrl s", "press ctrl+s ", "click 1 2 extra", "scroll  1 1"}) {
        EXPECT_EQ(formatMessage([&] { DesktopInput::parse(QString::fromUtf8(bad), true); }), "Invalid desktop input") << bad;
    }
}
