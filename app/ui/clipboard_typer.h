#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>

namespace quelto::ui {

// The longest text that "send the clipboard's text" types on the host.
inline constexpr int kMaxTypedCharacters = 2000;

// The base input commands that type `text`: characters, "key enter" for a line break (CR LF
// counts once), "key tab" for a tab; other control characters are left out. None when the text
// has nothing to type or is longer than kMaxTypedCharacters.
std::optional<QStringList> typingCommands(const QString &text);

// Types a text on the host one command at a time, well below the host's limit of commands per
// second, so the guest's own clicks and keys still fit beside it. Stops when cancelled.
class ClipboardTyper : public QObject {
    Q_OBJECT
public:
    // 25 commands a second: the host takes 60, the guest's own input needs the rest.
    static constexpr int kIntervalMs = 40;

    // `ready` says whether a command can go now; while it says no (the session's input budget
    // is taken by the person's own keys and pointer), typing waits.
    explicit ClipboardTyper(std::function<void(const QString &)> send, std::function<bool()> ready = nullptr,
                            QObject *parent = nullptr);

    void start(QStringList commands);
    void cancel();
    bool running() const { return m_timer.isActive(); }
    int sent() const { return m_next; }
    int total() const { return int(m_commands.size()); }

signals:
    void progressed();

private:
    void step();

    std::function<void(const QString &)> m_send;
    std::function<bool()> m_ready;
    QStringList m_commands;
    int m_next = 0;
    QTimer m_timer;
};

} // namespace quelto::ui
