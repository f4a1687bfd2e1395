/*
 * Turns text into input commands and hands them to a callback one per timer tick.
 */
#include "ui/clipboard_typer.h"

namespace quelto::ui {

std::optional<QStringList> typingCommands(const QString &text)
{
    // Counted in code points, so an emoji stored as a surrogate pair is one character and one
    // command.
    const QList<uint> points = text.toUcs4();
    if (points.size() > kMaxTypedCharacters)
        return std::nullopt;
    QStringList commands;
    for (qsizetype i = 0; i < points.size(); ++i) {
        const uint c = points[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < points.size() && points[i + 1] == '\n')
                ++i;
            commands << QStringLiteral("key enter");
        } else if (c == '\t') {
            commands << QStringLiteral("key tab");
        } else if (c >= 32 && !(c >= 127 && c <= 159)) {
            // The code point goes out in hex: 'A' (65) becomes "char 41".
            commands << QStringLiteral("char ") + QString::number(c, 16).rightJustified(2, u'0');
        }
    }
    if (commands.isEmpty())
        return std::nullopt;
    return commands;
}

ClipboardTyper::ClipboardTyper(std::function<void(const QString &)> send, std::function<bool()> ready, QObject *parent)
    : QObject(parent), m_send(std::move(send)), m_ready(std::move(ready))
{
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &ClipboardTyper::step);
}

void ClipboardTyper::start(QStringList commands)
{
    m_commands = std::move(commands);
    m_next = 0;
    m_timer.start();
    emit progressed();
}

void ClipboardTyper::cancel()
{
    // The list and the position stay as they are, so sent() and total() still tell how far typing
    // got.
    if (!m_timer.isActive())
        return;
    m_timer.stop();
    emit progressed();
}

void ClipboardTyper::step()
{
    // Reached when start was given an empty list.
    if (m_next >= m_commands.size()) {
        m_timer.stop();
        emit progressed();
        return;
    }
    // The timer keeps running, so the same command is tried again at the next tick.
    if (m_ready && !m_ready())
        return;
    // The callback may end the session, and with it this typer's owner: read everything first.
    const QString command = m_commands[m_next++];
    // Stopping before the signal lets its listeners see running() already false together with the
    // final count.
    const bool last = m_next >= m_commands.size();
    if (last)
        m_timer.stop();
    emit progressed();
    m_send(command);
}

} // namespace quelto::ui
