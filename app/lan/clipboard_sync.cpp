#include "lan/clipboard_sync.h"

#include "protocol/clipboard.h"

namespace quelto {

ClipboardSync::ClipboardSync(SharedClipboard *clipboard, std::function<void(const QString &)> send)
    : m_clipboard(clipboard), m_send(std::move(send))
{
    m_interval.setSingleShot(true);
    m_interval.setInterval(kIntervalMs);
    connect(&m_interval, &QTimer::timeout, this, &ClipboardSync::flush);
    connect(clipboard, &SharedClipboard::changed, this, &ClipboardSync::localChanged);
}

void ClipboardSync::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    m_pending.reset();
    // What was on the clipboard while off stays here: only what is copied from now on goes.
    if (enabled && m_clipboard)
        m_sent = m_clipboard->text();
    emit enabledChanged();
}

void ClipboardSync::received(const QString &text)
{
    if (!m_enabled || !m_clipboard)
        return;
    m_received = text;
    m_pending.reset();
    if (m_clipboard->text() != text)
        m_clipboard->setText(text);
}

void ClipboardSync::localChanged()
{
    if (!m_enabled || !m_clipboard)
        return;
    const std::optional<QString> text = m_clipboard->text();
    // Nothing to send, what the other side just gave us, what we sent last, or too much.
    if (!text || text->isEmpty() || text == m_received || text == m_sent || text->toUtf8().size() > kMaxClipboardBytes)
        return;
    m_pending = text;
    if (!m_interval.isActive())
        flush();
}

void ClipboardSync::flush()
{
    if (!m_pending || !m_enabled)
        return;
    m_sent = std::exchange(m_pending, std::nullopt);
    // A text of ours replaces theirs: copying their text again later sends it.
    m_received.reset();
    m_interval.start();
    m_send(*m_sent);
}

} // namespace quelto
