#pragma once

#include "protocol/session.h"
#include "ui/dialog_model.h"
#include "ui/services.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

namespace quelto::ui {

// One finished session: what was granted, to or through whom, in which direction, and when.
struct HistoryRecord {
    AccessMode access;
    QString device;
    bool shared;
    QDateTime time;
};

inline constexpr int kHistoryLimit = 30;
inline constexpr qsizetype kClipboardInvitationLimit = 32768;
inline const QString kNoInvitationText = QStringLiteral("请先复制对方发来的邀请，或在这里手动输入。");

// The short name of the platform for the bar and the share card.
QString platformLabel(const QString &platform);
bool isDesktopPlatform(const QString &label);

// The workbench's state and actions: tabs, history, the connect card's field and access mode,
// and the one dialog that may be open at a time.
class Workbench : public QObject {
    Q_OBJECT
    Q_PROPERTY(int tab READ tab WRITE selectTab NOTIFY changed)
    Q_PROPERTY(QString platform READ platform CONSTANT)
    Q_PROPERTY(bool desktopPlatform READ desktopPlatform CONSTANT)
    Q_PROPERTY(QString shareTitle READ shareTitle CONSTANT)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(int access READ accessIndex WRITE setAccessIndex NOTIFY changed)
    Q_PROPERTY(QString fieldError READ fieldError NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString connectHint READ connectHint NOTIFY codeChanged)
    Q_PROPERTY(bool codeEmpty READ codeEmpty NOTIFY codeChanged)
    Q_PROPERTY(QVariantList history READ history NOTIFY changed)
    Q_PROPERTY(int historyCount READ historyCount NOTIFY changed)

public:
    explicit Workbench(Services services, QString platform = QString(), QObject *parent = nullptr);
    ~Workbench() override;

    // How long after a session's dialog closed its memory is given back to the system.
    static constexpr int kTrimAfterSessionMs = 2000;

    int tab() const { return m_tab; }
    void selectTab(int tab);
    QString platform() const { return m_platform; }
    bool desktopPlatform() const { return isDesktopPlatform(m_platform); }
    QString shareTitle() const;
    QString code() const { return m_code; }
    void setCode(const QString &code);
    AccessMode access() const { return m_access; }
    int accessIndex() const { return m_access == AccessMode::control ? 1 : 0; }
    void setAccessIndex(int index);
    QString fieldError() const { return m_fieldError; }
    bool busy() const { return m_busy; }
    QString connectHint() const;
    bool codeEmpty() const { return m_code.trimmed().isEmpty(); }
    QVariantList history() const;
    int historyCount() const { return int(m_history.size()); }
    const QList<HistoryRecord> &records() const { return m_history; }

    QCoro::Task<void> openSession(bool share);
    QCoro::Task<void> settings();
    static bool isInvitation(const QString &text);
    void record(const QString &device, AccessMode access, bool shared);
    void clearFieldError();

    // The screens' entry points: they start the flows above and forget them.
    Q_INVOKABLE void open(bool share);
    Q_INVOKABLE void openSettings();

signals:
    void changed();
    void codeChanged();
    // A dialog model to show; `kind` is "share", "join" or "settings". The view reports its
    // end through the model's own `dismiss`.
    void dialogOpened(QObject *dialog, const QString &kind);

private:
    void setBusy(bool busy);

    Services m_services;
    QString m_platform;
    int m_tab = 0;
    QList<HistoryRecord> m_history;
    QString m_code;
    AccessMode m_access = AccessMode::view;
    QString m_fieldError;
    bool m_busy = false;
    // The dialog on screen: it goes with the workbench.
    QPointer<DialogModel> m_open;
};

} // namespace quelto::ui
