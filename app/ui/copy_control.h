#pragma once

#include <QObject>
#include <QString>

namespace quelto::ui {

// The copy button group for an invitation, a link or a receipt: copies (at once when
// `autoCopy`), and shows the text for copying by hand when the clipboard refuses.
class CopyInvitationCode : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY changed)
    Q_PROPERTY(bool autoCopy READ autoCopy WRITE setAutoCopy NOTIFY changed)
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool showRaw READ showRaw WRITE setShowRaw NOTIFY changed)
    Q_PROPERTY(QString note READ note NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(bool toggleShown READ toggleShown NOTIFY changed)
    Q_PROPERTY(QString toggleLabel READ toggleLabel NOTIFY changed)

public:
    using QObject::QObject;

    QString text() const { return m_text; }
    void setText(const QString &text);
    QString label() const { return m_label; }
    void setLabel(const QString &label);
    bool autoCopy() const { return m_autoCopy; }
    void setAutoCopy(bool autoCopy);
    bool copied() const { return m_copied; }
    bool failed() const { return m_failed; }
    bool showRaw() const { return m_showRaw; }
    void setShowRaw(bool showRaw);

    QString note() const;
    QString buttonLabel() const;
    bool toggleShown() const { return !(m_autoCopy && m_copied); }
    QString toggleLabel() const;

    // The view calls this once it is on screen.
    Q_INVOKABLE void shownOnScreen();
    Q_INVOKABLE void copy();
    Q_INVOKABLE void toggle() { setShowRaw(!m_showRaw); }

signals:
    void changed();

private:
    QString m_text;
    QString m_label;
    bool m_autoCopy = false;
    bool m_copied = false;
    bool m_failed = false;
    bool m_showRaw = false;
    bool m_shown = false;
};

} // namespace quelto::ui
