#pragma once

#include <QObject>
#include <QString>

namespace quelto::ui {

// The paste buttons' access to the clipboard: `read` answers with `finished` on a later turn,
// and never after the reader is gone.
class ClipboardReader : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void read();

signals:
    // `text` is trimmed; empty when there was nothing to paste or the clipboard was unreadable.
    void finished(const QString &text);
};

// The window's short messages at its bottom edge.
class Toaster : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString message READ message NOTIFY changed)
public:
    using QObject::QObject;
    QString message() const { return m_message; }
    // Shows `text` for four seconds.
    Q_INVOKABLE void show(const QString &text);

signals:
    void changed();

private:
    QString m_message;
    int m_serial = 0;
};

} // namespace quelto::ui
