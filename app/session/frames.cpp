#include "session/frames.h"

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

std::optional<QByteArray> FrameReader::takeLine()
{
    while (m_position < m_chunk.size()) {
        const qsizetype newline = m_chunk.indexOf('\n', m_position);
        const qsizetype cut = newline < 0 ? m_chunk.size() : newline;
        const QByteArrayView piece = QByteArrayView(m_chunk).sliced(m_position, cut - m_position);
        if (m_buffer.size() + m_matched + piece.size() > m_maxBytes)
            throw FormatError("Session frame exceeds limit");
        // While the line so far is the start of the reference, it is only compared, not copied.
        if (m_matching && m_matched + piece.size() <= m_reference.size()
            && QByteArrayView(m_reference).sliced(m_matched, piece.size()) == piece) {
            m_matched += piece.size();
        } else {
            if (m_buffer.isNull() && m_spare.isDetached() && m_spare.capacity() > 0) {
                // The last line's storage, which its reader has let go: a line of megabytes is not
                // allocated (and its pages faulted in) afresh every time.
                m_buffer = std::exchange(m_spare, QByteArray());
                m_buffer.resize(0);
            }
            if (m_matching) {
                m_buffer.append(QByteArrayView(m_reference).first(m_matched));
                m_matching = false;
                m_matched = 0;
            }
            m_buffer.append(piece);
        }
        if (newline < 0) {
            m_chunk.clear();
            m_position = 0;
            return std::nullopt;
        }
        m_position = newline + 1;
        const bool same = m_matching && m_matched == m_reference.size();
        if (m_matching && !same)
            m_buffer.append(QByteArrayView(m_reference).first(m_matched));
        const QByteArray reference = m_reference;
        if (m_referenceWaits) {
            m_reference = std::exchange(m_nextReference, QByteArray());
            m_referenceWaits = false;
        }
        m_matching = !m_reference.isEmpty();
        m_matched = 0;
        if (same)
            return reference;
        m_spare = std::exchange(m_buffer, QByteArray());
        return m_spare;
    }
    m_chunk.clear();
    m_position = 0;
    return std::nullopt;
}

void FrameReader::setReference(QByteArray line)
{
    // Between lines it applies at once; a line under way goes on with the reference it began
    // with, and the new one applies from the next line.
    if (m_buffer.isEmpty() && m_matched == 0) {
        m_reference = std::move(line);
        m_matching = !m_reference.isEmpty();
    } else {
        m_nextReference = std::move(line);
        m_referenceWaits = true;
    }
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
        if (m_ended || m_cancelled)
            co_return std::nullopt;
        if (auto line = takeLine())
            co_return line;
        auto chunk = co_await m_source.next();
        if (!chunk) {
            m_ended = true;
            // Bytes that matched the reference are part of the line as much as copied ones.
            if (!m_buffer.isEmpty() || m_matched > 0)
                throw FormatError("Incomplete frame");
            co_return std::nullopt;
        }
        m_chunk = std::move(*chunk);
        m_position = 0;
    }
}

QCoro::Task<QByteArray> FrameReader::nextBlock(qsizetype bytes)
{
    QByteArray block;
    block.reserve(bytes);
    for (;;) {
        const qsizetype take = std::min(bytes - block.size(), m_chunk.size() - m_position);
        if (take > 0) {
            // A block that is all of a chunk is that chunk, not a copy of it.
            if (take == bytes && m_position == 0 && take == m_chunk.size()) {
                block = std::exchange(m_chunk, QByteArray());
                m_position = 0;
                co_return block;
            }
            block.append(QByteArrayView(m_chunk).sliced(m_position, take));
            m_position += take;
        }
        if (block.size() == bytes)
            co_return block;
        if (m_ended || m_cancelled)
            throw FormatError("Incomplete frame");
        auto chunk = co_await m_source.next();
        if (!chunk) {
            m_ended = true;
            throw FormatError("Incomplete frame");
        }
        m_chunk = std::move(*chunk);
        m_position = 0;
    }
}

} // namespace quelto
