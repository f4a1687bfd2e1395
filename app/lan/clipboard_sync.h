#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

namespace quelto {

// This machine's clipboard as a session shares it: its text, and a word each time it changes.
class SharedClipboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The clipboard's plain text; none when it holds none or cannot be read.
    virtual std::optional<QString> text() = 0;
    virtual void setText(const QString &text) = 0;

signals:
    void changed();
};

// One side of a shared clipboard: what is copied here goes to the other side, what the other
// side copied becomes the clipboard here. A text that came from the other side is never sent
// back; changes come down to the newest one at most every kIntervalMs; nothing goes while off.
class ClipboardSync : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 300;

    // `send` writes one text's message to the other side.
    ClipboardSync(SharedClipboard *clipboard, std::function<void(const QString &)> send);

    bool enabled() const { return m_enabled; }
    // Off: nothing is sent or taken; on again: the clipboard as it is now is not sent until it
    // changes.
    void setEnabled(bool enabled);
    // A text of the other side: it becomes this machine's clipboard (unless off).
    void received(const QString &text);

signals:
    void enabledChanged();

private:
    void localChanged();
    void flush();

    QPointer<SharedClipboard> m_clipboard;  // gone: nothing more is shared
    std::function<void(const QString &)> m_send;
    bool m_enabled = true;
    std::optional<QString> m_received;  // the last text of the other side put here
    std::optional<QString> m_sent;      // the last text of ours sent
    std::optional<QString> m_pending;   // a change waiting for the interval to pass
    QTimer m_interval;
};

} // namespace quelto
