#include "ui/workbench.h"

#include "core/memory.h"
#include "lan/invitation.h"
#include "p2p/direct_invite.h"
#include "p2p/ticket.h"
#include "pairing/pair_invite.h"
#include "ui/clipboard.h"
#include "ui/join_dialog.h"
#include "ui/service_setup.h"
#include "ui/share_dialog.h"

#include <QGuiApplication>
#include <QLocale>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTimer>

namespace quelto::ui {

QString platformLabel(const QString &platform)
{
    if (platform == QLatin1String("android"))
        return QStringLiteral("Android");
    if (platform == QLatin1String("ios"))
        return QStringLiteral("iPhone");
    if (platform == QLatin1String("macos") || platform == QLatin1String("osx"))
        return QStringLiteral("macOS");
    if (platform == QLatin1String("windows"))
        return QStringLiteral("Windows");
    return platform.toLower();
}

bool isDesktopPlatform(const QString &label)
{
    // Linux stands in for macOS here: it shares its screen like the two desktop platforms.
    return label == QLatin1String("macOS") || label == QLatin1String("Windows") || label == QLatin1String("linux");
}

Workbench::Workbench(Services services, QString platform, QObject *parent)
    : QObject(parent), m_services(std::move(services)),
      m_platform(platformLabel(platform.isEmpty() ? QSysInfo::productType() == QLatin1String("macos")
                                                        ? QStringLiteral("macos")
                                                        : QSysInfo::kernelType()
                                                  : platform))
{
}

Workbench::~Workbench()
{
    // The flow that opened the dialog resumes, closes it and lets it go.
    if (m_open)
        m_open->dismiss();
}

void Workbench::selectTab(int tab)
{
    if (tab == m_tab || tab < 0 || tab > 1)
        return;
    m_tab = tab;
    emit changed();
}

QString Workbench::shareTitle() const
{
    if (m_platform == QLatin1String("macOS"))
        return QStringLiteral("这台 Mac");
    if (m_platform == QLatin1String("linux"))
        return QStringLiteral("这台 Linux 电脑");
    return QStringLiteral("这台 Windows 电脑");
}

void Workbench::setCode(const QString &code)
{
    if (code == m_code)
        return;
    m_code = code;
    emit codeChanged();
    clearFieldError();
}

void Workbench::setAccessIndex(int index)
{
    const AccessMode access = index == 1 ? AccessMode::control : AccessMode::view;
    if (access == m_access)
        return;
    m_access = access;
    emit changed();
}

QString Workbench::connectHint() const
{
    const QString text = m_code.trimmed();
    if (text.startsWith(QLatin1String("QL3-")))
        return QStringLiteral("手动直连邀请需要回执，默认向 Cloudflare STUN 查询可用地址。");
    if (text.startsWith(QLatin1String("quelto://join/"))) {
        try {
            const PairInvite invite = PairInvite::parse(text);
            return QStringLiteral("邀请使用的配对服务 · ") + invite.via().authority();
        } catch (const Error &) {
        }
    }
    return {};
}

QVariantList Workbench::history() const
{
    QVariantList list;
    const QLocale locale;
    for (const auto &record : m_history) {
        list.append(QVariantMap{
            {QStringLiteral("shared"), record.shared},
            {QStringLiteral("title"), record.shared ? QStringLiteral("本机共享") : QStringLiteral("连接设备")},
            {QStringLiteral("subtitle"),
             record.device + QStringLiteral(" · ")
                 + (record.access == AccessMode::view ? QStringLiteral("只读") : QStringLiteral("可操作"))},
            {QStringLiteral("time"), locale.toString(record.time.time(), QStringLiteral("HH:mm"))},
        });
    }
    return list;
}

void Workbench::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit changed();
}

void Workbench::clearFieldError()
{
    if (!m_fieldError.isEmpty() && !m_code.trimmed().isEmpty()) {
        m_fieldError.clear();
        emit changed();
    }
}

void Workbench::record(const QString &device, AccessMode access, bool shared)
{
    if (!shared)
        setCode(QString());
    m_history.prepend(HistoryRecord{access, device, shared, QDateTime::currentDateTime()});
    while (m_history.size() > kHistoryLimit)
        m_history.removeLast();
    emit changed();
}

bool Workbench::isInvitation(const QString &text)
{
    if (text.isEmpty() || text.size() > kClipboardInvitationLimit)
        return false;
    if (PairInvite::isCode(text))
        return true;
    try {
        if (text.startsWith(QLatin1String("quelto://join/")))
            PairInvite::parse(text);
        else if (text.startsWith(QLatin1String("QL4-")))
            DirectInvite::parse(text);
        else if (text.startsWith(QLatin1String("QL3-")))
            PeerOffer::parse(text);
        else if (text.startsWith(QLatin1String("quelto://")))
            LanInvitation::parse(text);
        else
            return false;
        return true;
    } catch (const std::exception &) {
        // Whatever kept the text from being read, it is not an invitation that can be used.
        return false;
    }
}

QCoro::Task<void> Workbench::openSession(bool share)
{
    if (m_busy)
        co_return;
    setBusy(true);
    QPointer<Workbench> self(this);
    // The cards come back on every way out, a failure included.
    const auto idle = qScopeGuard([self] {
        if (self)
            self->setBusy(false);
    });
    QString text = m_code.trimmed();
    if (!share && text.isEmpty()) {
        const auto clip = co_await readClipboardText();
        if (!self)
            co_return;
        if (m_tab != 0 || !m_code.trimmed().isEmpty())
            co_return;
        if (!clip || !isInvitation(*clip)) {
            m_fieldError = kNoInvitationText;
            co_return;
        }
        text = *clip;
        setCode(text);
    }
    if (!m_fieldError.isEmpty()) {
        m_fieldError.clear();
        emit changed();
    }

    // The dialog reports approved sessions here only while the workbench exists.
    const auto recorder = [self, share](const QString &device, AccessMode access) {
        if (self)
            self->record(device, access, share);
    };
    Owned<DialogModel> dialog;
    JoinDialog *join = nullptr;
    if (share) {
        dialog.reset(new ShareDialog(m_services, recorder));
    } else {
        join = new JoinDialog(text, m_access, m_services, recorder);
        dialog.reset(join);
    }
    const auto dismissed = dialog->dismissed();
    m_open = dialog.get();
    emit dialogOpened(dialog.get(), share ? QStringLiteral("share") : QStringLiteral("join"));
    co_await dismissed;
    dialog->close();
    // A host takes one request in its life: once it answered this one, the invitation can never
    // work again, and leaving it in the field only invites a second, hopeless try.
    if (self && join && join->spent() && m_code.trimmed() == text)
        setCode(QString());
    // The session's frames, decoders and connections go with the dialog over the next turns of
    // the loop (and its view's threads); then the heaps give their free pages back.
    if (self)
        QTimer::singleShot(kTrimAfterSessionMs, self, &core::giveFreeMemoryBack);
}

QCoro::Task<void> Workbench::settings()
{
    QPointer<Workbench> self(this);
    std::optional<QUrl> current;
    try {
        current = co_await m_services.loadSettings();
    } catch (const Error &) {
        // An unreadable settings file opens the dialog with an empty field.
    }
    if (!self)
        co_return;
    Owned<DialogModel> dialog(new ServiceSetup(current, m_services));
    const auto dismissed = dialog->dismissed();
    m_open = dialog.get();
    emit dialogOpened(dialog.get(), QStringLiteral("settings"));
    co_await dismissed;
}

void Workbench::open(bool share)
{
    core::spawn(openSession(share));
}

void Workbench::openSettings()
{
    core::spawn(settings());
}

} // namespace quelto::ui
