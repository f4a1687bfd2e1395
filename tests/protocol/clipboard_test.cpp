// The shared-clipboard extension's request member and its text messages.
#include "core/errors.h"
#include "protocol/clipboard.h"
#include "protocol/session.h"

#include <gtest/gtest.h>

using namespace quelto;

// The clipboard offer is checked both ways. Building a request with the clipboard argument set
// keeps the offer only when access is control and frames are requested, and decoding applies the
// access rule again to what the other side wrote.
TEST(ClipboardLines, TheOfferIsTheLastMemberAndOnlyWithControl)
{
    EXPECT_EQ(SessionRequest(AccessMode::control, true, 2560, true, true, true, true).encode(),
              R"({"version":1,"type":"session.request","access":"control","desktop":1,"frameEdge":2560,"input":2,"same":1,"stream":1,"clipboard":1})");
    // Never in a request to view, nor without frames.
    EXPECT_FALSE(SessionRequest(AccessMode::view, true, 2560, false, true, true, true).clipboard());
    EXPECT_FALSE(SessionRequest(AccessMode::control, false, 2560, true, true, true, true).clipboard());
    const QString base = R"({"version":1,"type":"session.request","access":"control","desktop":1,"frameEdge":2560,"clipboard":)";
    // Only the bare integer 1 counts as an offer. Any other value here reads as no offer and does
    // not fail the request.
    for (const auto &[value, offered] : std::initializer_list<std::pair<const char *, bool>>{
             {"1", true}, {"1.0", false}, {"\"1\"", false}, {"true", false}, {"2", false}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(SessionRequest::decode(base + value + "}").clipboard(), offered);
    }
    const QString view = R"({"version":1,"type":"session.request","access":"view","desktop":1,"frameEdge":2560,"clipboard":1})";
    EXPECT_FALSE(SessionRequest::decode(view).clipboard());
}

TEST(ClipboardLines, MessagesAndWhatIsRefused)
{
    // The text holds a newline itself, so the header's count, not a line end, marks where it
    // stops: 15 bytes of Chinese, 1 newline and 8 of ASCII make 24.
    const QString text = QStringLiteral("复制的文字\nline two");
    const QByteArray message = clipMessage(text);
    const qsizetype end = message.indexOf('\n');
    EXPECT_EQ(parseClipLine(message.left(end)), text.toUtf8().size());
    EXPECT_EQ(clipText(message.mid(end + 1)), text);
    // Lines of another kind give an empty result, even one that begins with "clip"; a malformed
    // clip line throws.
    EXPECT_FALSE(parseClipLine("controlling"));
    EXPECT_FALSE(parseClipLine("clipboard on"));
    EXPECT_EQ(parseClipLine("clip 1048576"), kMaxClipboardBytes);
    for (const char *line : {"clip 0", "clip 007", "clip 1048577", "clip -1", "clip 1 2", "clip ", "clip x"}) {
        SCOPED_TRACE(line);
        EXPECT_THROW(parseClipLine(line), FormatError);
    }
    // The explicit length keeps the NUL and the "b", which a plain C string would lose.
    EXPECT_THROW(clipText(QByteArray("a\0b", 3)), FormatError);
    EXPECT_THROW(clipText("\xC3\x28"), FormatError);
}
