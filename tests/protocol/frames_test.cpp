#include "core/errors.h"
#include "core/text.h"
#include "session/frames.h"
#include "support/support.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

// Hands out prepared chunks one per pull, then ends (or fails).
class ScriptedSource : public ByteSource {
public:
    explicit ScriptedSource(QList<QByteArray> chunks, std::exception_ptr end = nullptr)
        : m_chunks(std::move(chunks)), m_end(std::move(end)) {}
    QCoro::Task<std::optional<QByteArray>> next() override
    {
        ++pulls;
        co_await core::delay(0ms);
        if (!m_chunks.isEmpty())
            co_return m_chunks.takeFirst();
        if (m_end)
            std::rethrow_exception(m_end);
        co_return std::nullopt;
    }
    void cancel() override { cancelled = true; }
    int pulls = 0;
    bool cancelled = false;

private:
    QList<QByteArray> m_chunks;
    std::exception_ptr m_end;
};

QCoro::Task<QStringList> readAll(ByteSource &source, qsizetype maxBytes)
{
    FrameReader reader(source, maxBytes);
    QStringList lines;
    while (auto line = co_await reader.next())
        lines.append(*line);
    co_return lines;
}

QStringList lines(QList<QByteArray> chunks, qsizetype maxBytes = 1024)
{
    ScriptedSource source(std::move(chunks));
    return core::runToEnd(readAll(source, maxBytes));
}

std::string failure(QList<QByteArray> chunks, qsizetype maxBytes = 1024)
{
    try {
        lines(std::move(chunks), maxBytes);
    } catch (const FormatError &error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST(ReadFrames, SplitsJoinsAndKeepsEmptyLines)
{
    EXPECT_EQ(lines({"a\nbb\nccc\n"}), (QStringList{"a", "bb", "ccc"}));
    EXPECT_EQ(lines({"he", "ll", "o\nwor", "ld\n"}), (QStringList{"hello", "world"}));
    EXPECT_EQ(lines({"\n\nx\n"}), (QStringList{"", "", "x"}));
    EXPECT_EQ(lines({"carriage\r\n"}), (QStringList{"carriage\r"})) << "no 0x0D is removed";
    EXPECT_EQ(lines({}), QStringList{});
    EXPECT_EQ(lines({QByteArray("\xE4\xB8\xAD\xE6\x96\x87\n")}), (QStringList{QString::fromUtf8("中文")}));
}

// Big lines reuse the storage of the last one once its reader let it go, never while it is held.
TEST(ReadFrames, ALineStaysIntactWhileHeldAndItsStorageIsReusedOnceLetGo)
{
    const QByteArray a(300000, 'a'), b(300000, 'b'), c(200000, 'c');
    // Each line over several chunks, as megabyte lines come.
    QList<QByteArray> chunks;
    for (const QByteArray &line : {a, b, c, a})
        for (qsizetype at = 0; at <= line.size(); at += 65536)
            chunks.append(at + 65536 > line.size() ? line.mid(at) + "\n" : line.mid(at, 65536));
    ScriptedSource source(chunks);
    FrameReader reader(source, 1 << 20);
    const QByteArray first = *core::runToEnd(reader.nextBytes());
    const char *storage = first.constData();
    // Held: the next line goes elsewhere and the first keeps its bytes.
    auto second = core::runToEnd(reader.nextBytes());
    EXPECT_EQ(first, a);
    EXPECT_EQ(*second, b);
    EXPECT_NE(second->constData(), storage);
    const char *secondStorage = second->constData();
    second.reset();
    // Let go: its storage takes the next line, which is right however long it is.
    const auto third = core::runToEnd(reader.nextBytes());
    EXPECT_EQ(*third, c);
    EXPECT_EQ(third->constData(), secondStorage);
    EXPECT_EQ(*core::runToEnd(reader.nextBytes()), a);
    EXPECT_EQ(first, a);
}

// A line equal to the reference comes back as the reference itself; any other line comes back
// as its own bytes, wherever it parts from the reference.
TEST(ReadFrames, ALineEqualToTheReferenceIsTheReference)
{
    const QByteArray reference = "image " + QByteArray(100, 'x') + "yz";
    const auto chunked = [](const QByteArray &line) {
        QList<QByteArray> chunks;
        for (qsizetype at = 0; at < line.size(); at += 7)
            chunks.append(line.mid(at, 7));
        chunks.last().append('\n');
        return chunks;
    };
    struct Case {
        const char *name;
        QByteArray line;
    } cases[] = {{"equal", reference},
                 {"differs in the middle", "image " + QByteArray(50, 'x') + "Q" + QByteArray(49, 'x') + "yz"},
                 {"differs in the last byte", "image " + QByteArray(100, 'x') + "yZ"},
                 {"a start of it", "image " + QByteArray(40, 'x')},
                 {"longer", reference + "more"},
                 {"empty", ""},
                 {"another line", "pong"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<QByteArray> chunks = chunked(reference);
        chunks += c.line.isEmpty() ? QList<QByteArray>{"\n"} : chunked(c.line);
        chunks += chunked(reference);
        ScriptedSource source(chunks);
        FrameReader reader(source, 4096);
        const QByteArray first = *core::runToEnd(reader.nextBytes());
        reader.setReference(first);
        const QByteArray second = *core::runToEnd(reader.nextBytes());
        EXPECT_EQ(second, c.line);
        EXPECT_EQ(second.constData() == first.constData(), c.line == reference);
        const QByteArray third = *core::runToEnd(reader.nextBytes());
        EXPECT_EQ(third, reference);
        EXPECT_EQ(third.constData(), first.constData());
    }
    // A reference set while a line is under way applies from the next line on.
    ScriptedSource source({"abc\nab", "c\nabc\n"});
    FrameReader reader(source, 4096);
    const QByteArray a = *core::runToEnd(reader.nextBytes());
    auto second = core::spawn(reader.nextBytes());  // takes "ab" and waits for the rest
    reader.setReference(a);
    ASSERT_TRUE(testkit::spinUntil([&] { return second.isCompleted(); }));
    EXPECT_EQ(*second.result(), "abc");
    EXPECT_NE(second.result()->constData(), a.constData());
    EXPECT_EQ(core::runToEnd(reader.nextBytes())->constData(), a.constData());
    // The limit counts compared bytes as it counts copied ones.
    ScriptedSource big({"aaaaaaaa\n", "aaaaaaaaa\n"});
    FrameReader limited(big, 8);
    limited.setReference(*core::runToEnd(limited.nextBytes()));
    EXPECT_THROW(core::runToEnd(limited.nextBytes()), FormatError);
}

TEST(ReadFrames, LimitIsCheckedAsBytesArrive)
{
    EXPECT_EQ(lines({QByteArray(1024, 'x') + '\n'}).first().size(), 1024);
    EXPECT_EQ(failure({QByteArray(1025, 'x') + '\n'}), "Session frame exceeds limit");
    // No newline ever arrives, yet the 1025th byte already fails the line.
    EXPECT_EQ(failure({QByteArray(600, 'x'), QByteArray(425, 'x')}), "Session frame exceeds limit");
    EXPECT_EQ(failure({QByteArray(10, 'x') + "\n" + QByteArray(1025, 'y')}, 1024), "Session frame exceeds limit");
}

TEST(ReadFrames, StreamEnds)
{
    EXPECT_EQ(failure({"pong"}), "Incomplete frame");
    EXPECT_EQ(lines({"pong\n"}), QStringList{"pong"});

    // A cut inside a line that so far equals the reference is as incomplete as any other.
    const QByteArray reference = "image AAAAAA";
    for (const QByteArray &tail : {QByteArray("image AA"), QByteArray("image "), QByteArray("i"), reference}) {
        SCOPED_TRACE(tail.toStdString());
        ScriptedSource source({reference + "\nsame\n", tail});
        FrameReader reader(source, 1024);
        reader.setReference(*core::runToEnd(reader.nextBytes()));
        EXPECT_EQ(*core::runToEnd(reader.nextBytes()), "same");
        EXPECT_THROW(core::runToEnd(reader.nextBytes()), FormatError);
    }

    ScriptedSource failing({"ok\n"}, std::make_exception_ptr(SocketError("reset")));
    EXPECT_THROW(core::runToEnd(readAll(failing, 1024)), SocketError);
}

TEST(ReadFrames, InvalidUtf8IsAFormatError)
{
    for (const QByteArray &bad : {QByteArray("\xC3\x28\n"), QByteArray("\xED\xA0\x80\n"), QByteArray("\xC0\xAF\n"),
                                  QByteArray("\xF4\x90\x80\x80\n"), QByteArray("\xE4\xB8\n"), QByteArray("\xFF\n")}) {
        EXPECT_THROW(lines({bad}), FormatError) << bad.toHex().constData();
    }
    // A BOM is kept as U+FEFF, not dropped.
    EXPECT_EQ(lines({QByteArray("\xEF\xBB\xBFx\n")}).first(), QString(QChar(0xFEFF)) + u'x');
}

TEST(ReadFrames, PullsOnlyWhenAsked)
{
    ScriptedSource source({"a\nb\n", "c\n", "d\n"});
    FrameReader reader(source, 1024);
    EXPECT_EQ(core::runToEnd(reader.next()), QString("a"));
    EXPECT_EQ(core::runToEnd(reader.next()), QString("b"));
    EXPECT_EQ(source.pulls, 1) << "lines already buffered are served without reading more";
    EXPECT_EQ(core::runToEnd(reader.next()), QString("c"));
    EXPECT_EQ(source.pulls, 2);
    reader.cancel();
    EXPECT_TRUE(source.cancelled);
}

TEST(Base64Strict, DecodesExactlyWhatQtDecodesAndRefusesTheRest)
{
    // Every length around the padding boundaries, against Qt's own decoder.
    QRandomGenerator random(11);
    for (int length = 0; length < 40; ++length) {
        QByteArray bytes(length, Qt::Uninitialized);
        for (auto &byte : bytes)
            byte = char(random.generate());
        QByteArray decoded;
        ASSERT_TRUE(quelto::core::decodeBase64Strict(bytes.toBase64(), decoded)) << length;
        EXPECT_EQ(decoded, bytes) << length;
    }
    QByteArray out;
    for (const char *bad : {"QQ=", "Q===", "QQ=A", "QQ-_", "QQ QQ", "=QQQ", "QUJD\n", "QU=D", "QUJDR==="})
        EXPECT_FALSE(quelto::core::decodeBase64Strict(QByteArray(bad), out)) << bad;
}
