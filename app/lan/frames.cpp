/*
 * Splits a source's byte chunks into newline-ended lines, holding an unfinished line in m_buffer
 * between chunks, and hands them out raw or as strictly decoded UTF-8.
 */
#include "lan/frames.h"

#include "core/errors.h"
#include "core/text.h"

namespace quelto {

FrameReader::~FrameReader()
{
    cancel();
}

void FrameReader::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    m_source.cancel();
}

// None means the chunk is used up. Chunks "ab" and "c\nd" give "abc", and "d" waits for its
// newline.
std::optional<QByteArray> FrameReader::takeLine()
{
    while (m_position < m_chunk.size()) {
        const qsizetype newline = m_chunk.indexOf('\n', m_position);
        const qsizetype cut = newline < 0 ? m_chunk.size() : newline;
        // Checked before appending, so an endless line cannot grow the buffer past the limit; the
        // newline is not counted.
        if (m_buffer.size() + (cut - m_position) > m_maxBytes)
            throw FormatError("Session frame exceeds limit");
        // A spare still shared with its reader is not detached, and reusing it would copy it.
        if (m_buffer.isNull() && m_spare.isDetached() && m_spare.capacity() > 0) {
            // The last line's storage, which its reader has let go: a line of megabytes is not
            // allocated (and its pages faulted in) afresh every time.
            m_buffer = std::exchange(m_spare, QByteArray());
            m_buffer.resize(0);
        }
        m_buffer.append(QByteArrayView(m_chunk).sliced(m_position, cut - m_position));
        if (newline < 0) {
            m_chunk.clear();
            m_position = 0;
            return std::nullopt;
        }
        m_position = newline + 1;
        m_spare = std::exchange(m_buffer, QByteArray());
        return m_spare;
    }
    m_chunk.clear();
    m_position = 0;
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> FrameReader::next()
{
    auto line = co_await nextBytes();
    if (!line)
        co_return std::nullopt;
    co_return core::decodeUtf8Strict(*line);
}

QCoro::Task<std::optional<QByteArray>> FrameReader::nextBytes()
{
    for (;;) {
        // After a cancel, even lines already buffered are dropped.
        if (m_ended || m_cancelled)
            co_return std::nullopt;
        if (auto line = takeLine())
            co_return line;
        auto chunk = co_await m_source.next();
        if (!chunk) {
            // Set before the throw, so later calls return none.
            m_ended = true;
            if (!m_buffer.isEmpty())
                throw FormatError("Incomplete frame");
            co_return std::nullopt;
        }
        m_chunk = std::move(*chunk);
        m_position = 0;
    }
}

} // namespace quelto
