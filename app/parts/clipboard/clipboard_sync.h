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
    // The program that copied it marked it as a secret (a password manager does): it stays here.
    virtual bool secret() { return false; }

signals:
    void changed();
};

// One side of a shared clipboard: what is copied here goes to the other side, what the other
// side copied becomes the clipboard here. A text that came from the other side is never sent
// back; changes come down to the newest one at most every kIntervalMs, both ways (the other
// side's texts are taken at that pace too, whatever it sends); nothing goes while off, nor
// while the connection has no room, nor a copy marked secret.
class ClipboardSync : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 300;

    // `send` writes one text's message to the other side; `room` says whether the connection
    // has room for one now (call `resume` when it has again).
    ClipboardSync(SharedClipboard *clipboard, std::function<void(const QString &)> send,
                  std::function<bool()> room = {});
    void resume() { flush(); }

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
    void take();

    QPointer<SharedClipboard> m_clipboard;  // gone: nothing more is shared
    std::function<void(const QString &)> m_send;
    std::function<bool()> m_room;
    bool m_enabled = true;
    std::optional<QString> m_received;  // the last text of the other side put here
    std::optional<QString> m_sent;      // the last text of ours sent
    std::optional<QString> m_pending;   // a change waiting for the interval to pass
    QTimer m_interval;
    std::optional<QString> m_incoming;  // a text of the other side waiting for its interval
    QTimer m_takeInterval;
};

} // namespace quelto
