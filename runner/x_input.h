#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QTimer>
#include <memory>

struct _XDisplay;

namespace quelto::runner {

// Clicks and keys sent through XTest on the channel's X connection.
class XInput : public QObject {
public:
    XInput();
    ~XInput() override;

    // A new connection (the old one, if any, is gone or being replaced): keymap slots start over.
    void attach(_XDisplay *x, std::shared_ptr<bool> lost);
    // A click at (x, y) in 0–10000 of `bounds`.
    bool click(const QRect &bounds, qint64 x, qint64 y);
    // "key <name>" or "char <hex code point>".
    bool key(const QString &command);
    // The input extension: "move", "down", "up", "scroll" in `bounds`, and "press" combinations.
    bool pointer(const QRect &bounds, const QString &command);
    bool combination(const QString &command);
    // Lets go of every button this connection holds pressed.
    void releaseButtons();
    // Gives the borrowed keycodes back their empty mapping.
    void restoreSpareKeys();

private:
    int spareKeycodeFor(unsigned long keysym);
    bool usable() const { return m_x && !*m_lost; }

    bool fakeKey(unsigned long keysym, bool pressed);

    _XDisplay *m_x = nullptr;
    QList<int> m_heldButtons;
    std::shared_ptr<bool> m_lost = std::make_shared<bool>(false);
    // Keycodes without symbols that carry typed characters. A slot keeps its character until
    // the slot is the least recently used one and another character needs it, or until the
    // keyboard has been quiet for a while, so a client that reads its events late still finds it.
    struct SpareKey {
        int keycode = 0;
        unsigned long keysym = 0;
        quint64 lastUse = 0;
    };
    QList<SpareKey> m_spareKeys;
    quint64 m_typedCount = 0;
    QTimer m_restoreTimer;
};

} // namespace quelto::runner
