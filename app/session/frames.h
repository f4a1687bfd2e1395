#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace quelto {

// A pull-driven stream of byte chunks: nothing is read from the underlying socket until the
// consumer asks for the next chunk, so a slow consumer holds back reading.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The next chunk; nullopt at the end of the stream; throws the stream's error.
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
    // The consumer stops listening.
    virtual void cancel() = 0;
};

// Splits a chunk stream into lines ended by 0x0A, each at most `maxBytes` bytes (checked as
// bytes arrive), decoded as strict UTF-8.
class FrameReader {
public:
    explicit FrameReader(ByteSource &source, qsizetype maxBytes = 1024) : m_source(source), m_maxBytes(maxBytes) {}
    ~FrameReader();
    FrameReader(const FrameReader &) = delete;
    FrameReader &operator=(const FrameReader &) = delete;

    // The next line; nullopt when the stream ended cleanly. Errors: "Session frame exceeds
    // limit", "Incomplete frame", invalid UTF-8, and the errors of the source.
    QCoro::Task<std::optional<QString>> next();
    // The same line as its bytes, not yet checked as UTF-8: for a caller that handles megabyte
    // lines of ASCII itself and decodes the others.
    QCoro::Task<std::optional<QByteArray>> nextBytes();

    // Exactly `bytes` raw bytes that follow the last line (a block announced by that line);
    // "Incomplete frame" when the stream ends first.
    QCoro::Task<QByteArray> nextBlock(qsizetype bytes);

    // A line that may well come again (an unchanged screen's image): while a line is arriving
    // byte for byte equal to it, it is compared rather than copied, and given out as this very
    // same array (same storage) when it ends equal.
    void setReference(QByteArray line);

    // Stops listening: cancels the subscription to the chunk stream.
    void cancel();

private:
    // Takes the next line out of the unconsumed part of the current chunk, if one is complete.
    std::optional<QByteArray> takeLine();

    ByteSource &m_source;
    qsizetype m_maxBytes;
    QByteArray m_buffer;
    QByteArray m_spare;  // shares the last line given out, for reuse once that is let go
    QByteArray m_reference;
    QByteArray m_nextReference;  // set while a line was under way: for the next one
    bool m_referenceWaits = false;
    bool m_matching = false;     // the line so far equals the reference's first m_matched bytes
    qsizetype m_matched = 0;
    QByteArray m_chunk;
    qsizetype m_position = 0;
    bool m_ended = false;
    bool m_cancelled = false;
};

} // namespace quelto
