// The file-transfer extension's lines: what is one, what is refused, and names that survive the
// trip whatever they hold.
#include "core/errors.h"
#include "protocol/files.h"
#include "protocol/session.h"

#include <gtest/gtest.h>

using namespace quelto;
using Kind = FileLine::Kind;

// Unlike the clipboard, files may be offered in a request to view; what they need is frames. The
// encoded strings are compared whole because the member order is part of the check: files comes
// after clipboard when both are there.
TEST(FileLines, TheOfferIsTheLastMemberOfARequestWithFrames)
{
    EXPECT_EQ(SessionRequest(AccessMode::view, true, 2560, false, true, true, false, true).encode(),
              R"({"version":1,"type":"session.request","access":"view","desktop":1,"frameEdge":2560,"same":1,"stream":1,"files":1})");
    EXPECT_EQ(SessionRequest(AccessMode::control, true, 2560, true, true, true, true, true).encode(),
              R"({"version":1,"type":"session.request","access":"control","desktop":1,"frameEdge":2560,"input":2,"same":1,"stream":1,"clipboard":1,"files":1})");
    EXPECT_FALSE(SessionRequest(AccessMode::view, false, 2560, false, false, false, false, true).files());
    const auto base = R"({"version":1,"type":"session.request","access":"view","desktop":1,"frameEdge":2560)";
    EXPECT_TRUE(SessionRequest::decode(QString(base) + R"(,"files":1})").files());
    // A value other than the integer 1 drops the offer without making the request undecodable.
    for (const char *other : {R"(,"files":1.0})", R"(,"files":"1"})", R"(,"files":true})", R"(,"files":2})"})
        EXPECT_FALSE(SessionRequest::decode(QString(base) + other).files()) << other;
}

TEST(FileLines, EveryKindParsesAndEncodesTheSame)
{
    // The raw 32 bytes of a SHA-256; on the line they travel as hex, and parsing must give the raw
    // bytes back.
    const QByteArray hash(32, '\xab');
    // The extremes are included on purpose: an empty file, the largest ID (2147483647) and the
    // largest sizes. The name "a%20b\nc" already looks escaped, so its percent sign must be
    // escaped too, or it would come back as a space.
    const FileLine lines[] = {
        FileLine::offer(1, 0, QStringLiteral("报告 (最终).pdf")),
        FileLine::offer(2147483647, kMaxFileBytes, QStringLiteral("a%20b\nc")),
        FileLine::answer(Kind::accept, 7),
        FileLine::answer(Kind::decline, 7),
        FileLine::answer(Kind::data, 7, kMaxFileBlockBytes),
        FileLine::answer(Kind::ack, 7, kMaxFileBytes),
        FileLine::end(7, hash),
        FileLine::answer(Kind::done, 7),
        FileLine::answer(Kind::failed, 7),
        FileLine::answer(Kind::abort, 7),
    };
    for (const FileLine &line : lines) {
        const QByteArray encoded = line.encode();
        ASSERT_TRUE(encoded.endsWith('\n'));
        // The parser takes a line without its newline, so the one that encode() adds is cut off
        // first.
        const auto parsed = FileLine::parse(encoded.chopped(1));
        ASSERT_TRUE(parsed) << encoded.constData();
        EXPECT_EQ(parsed->kind, line.kind) << encoded.constData();
        EXPECT_EQ(parsed->id, line.id);
        EXPECT_EQ(parsed->number, line.number);
        EXPECT_EQ(parsed->name, line.name);
        EXPECT_EQ(parsed->sha256, line.sha256);
        // A name goes as one word of plain ASCII, whatever it holds.
        EXPECT_FALSE(encoded.chopped(1).contains('\n'));
        // The five words are "file", "offer", the ID, the size and the name; a space left raw in
        // the name would make a sixth.
        if (line.kind == Kind::offer)
            EXPECT_EQ(encoded.split(' ').size(), 5);
    }
    EXPECT_EQ(FileLine::offer(3, 12, QStringLiteral("a b.txt")).encode(), "file offer 3 12 a%20b.txt\n");
    // A line that belongs to another part of the protocol is no error: it gives nullopt, so a
    // caller can tell it from a broken file line, which throws.
    EXPECT_EQ(FileLine::parse("files/1"), std::nullopt);
    EXPECT_EQ(FileLine::parse("frame 1 0 2 2 0"), std::nullopt);
}

TEST(FileLines, MalformedLinesAreRefused)
{
    // IDs run from 1 to 2147483647, and numbers carry no sign or leading zero. Zero is a valid
    // size in an offer but not in a data or ack line. Words are parted by exactly one space, with
    // none at the end.
    const char *refused[] = {
        "file offer", "file offer 1 5", "file offer 0 5 a", "file offer 01 5 a", "file offer 2147483648 5 a",
        "file offer 1 4294967297 a", "file offer 1 -1 a", "file offer 1 05 a", "file offer 1 5 a b",
        "file offer 1 5 a/b",      // a separator unencoded
        "file offer 1 5 %2",       // a cut escape
        "file offer 1 5 %zz",      // not hex
        "file offer 1 5 %00",      // NUL
        "file offer 1 5 %C3%28",   // not UTF-8
        "file offer 1 5 ",         // no name
        "file data 1 0", "file data 1 65537", "file data 1", "file ack 1 0", "file ack 1 4294967297",
        "file end 1 abc", "file end 1 ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB",
        "file accept", "file accept 1 2", "file accept x", "file move 1", "file  accept 1", "file accept 1 ",
    };
    for (const char *line : refused)
        EXPECT_THROW(FileLine::parse(line), FormatError) << line;
    // The longest name there may be is taken; one byte more is not.
    const QByteArray longest(kMaxFileNameBytes, 'n');
    EXPECT_EQ(FileLine::parse("file offer 1 5 " + longest)->name.size(), kMaxFileNameBytes);
    EXPECT_THROW(FileLine::parse("file offer 1 5 " + longest + "n"), FormatError);
}
