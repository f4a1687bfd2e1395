#include "parts/clipboard/clipboard_sync.h"

#include "protocol/clipboard.h"

namespace quelto {

ClipboardSync::ClipboardSync(SharedClipboard *clipboard, std::function<void(const QString &)> send,
                             std::function<bool()> room)
    : m_clipboard(clipboard), m_send(std::move(send)), m_room(std::move(room))
{
    m_interval.setSingleShot(true);
    m_interval.setInterval(kIntervalMs);
    connect(&m_interval, &QTimer::timeout, this, &ClipboardSync::flush);
    m_takeInterval.setSingleShot(true);
    m_takeInterval.setInterval(kIntervalMs);
    connect(&m_takeInterval, &QTimer::timeout, this, &ClipboardSync::take);
    connect(clipboard, &SharedClipboard::changed, this, &ClipboardSync::localChanged);
}

void ClipboardSync::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    m_pending.reset();
    m_incoming.reset();
    // What was on the clipboard while off stays here: only what is copied from now on goes.
    if (enabled && m_clipboard)
        m_sent = m_clipboard->text();
    emit enabledChanged();
}

void ClipboardSync::received(const QString &text)
{
    if (!m_enabled || !m_clipboard)
        return;
    // The other side promised one text per interval; one that sends faster gets only its
    // newest taken per interval, so this person's own copy is not overwritten at its rate.
    m_incoming = text;
    if (!m_takeInterval.isActive())
        take();
}

void ClipboardSync::take()
{
    if (!m_incoming || !m_enabled || !m_clipboard)
        return;
    const QString text = *std::exchange(m_incoming, std::nullopt);
    m_takeInterval.start();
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
    if (!text || text->isEmpty() || text == m_received || text == m_sent || text->toUtf8().size() > kMaxClipboardBytes
        || m_clipboard->secret()) {
        // A later copy that stays here also cancels an earlier one still waiting to go.
        if (m_clipboard->secret())
            m_pending.reset();
        return;
    }
    m_pending = text;
    if (!m_interval.isActive())
        flush();
}

void ClipboardSync::flush()
{
    if (!m_pending || !m_enabled || m_interval.isActive())
        return;
    if (m_room && !m_room())
        return;  // the newest change goes once the connection has room
    m_sent = std::exchange(m_pending, std::nullopt);
    // A text of ours replaces theirs: copying their text again later sends it.
    m_received.reset();
    m_interval.start();
    m_send(*m_sent);
}

} // namespace quelto
