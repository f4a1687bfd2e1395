/*
 * Runs the check and the save of one address field as coroutines that report through flags and the
 * changed signal. A check only reports whether the address passed; a save stores it, fills the
 * result and dismisses the dialog, and does not ask for a passed check first. The dialog can be
 * gone when either coroutine resumes, so both test a QPointer before they touch a member again.
 */
#include "ui/service_setup.h"

#include "pairing/pair_invite.h"

#include <QPointer>

namespace quelto::ui {

ServiceSetup::ServiceSetup(std::optional<QUrl> current, Services services, QObject *parent)
    : DialogModel(parent), m_services(std::move(services)),
      m_address(current ? serviceAddressText(*current) : QString())
{
}

void ServiceSetup::setAddress(const QString &address)
{
    // The field is read-only while a check or save runs.
    if (address == m_address || m_checking || m_saving)
        return;
    m_address = address;
    emit addressChanged();
    // A verdict belongs to the text it was reached for, so an edit drops both the pass and the
    // error.
    if (m_passed || m_error) {
        m_passed = false;
        m_error.reset();
        emit changed();
    }
}

QCoro::Task<void> ServiceSetup::check()
{
    if (m_checking || m_saving)
        co_return;
    m_checking = true;
    m_passed = false;
    m_error.reset();
    emit changed();
    QPointer<ServiceSetup> self(this);
    std::optional<QString> failure;
    try {
        // The text is parsed inside the try, so an address that cannot be parsed ends as a message
        // too.
        co_await m_services.checkService(serviceAddress(m_address));
    } catch (const PairingFailure &error) {
        failure = error.message();
    } catch (...) {
        failure = QStringLiteral("请输入可访问的 HTTPS 服务地址。");
    }
    if (!self || !shown())
        co_return;
    m_passed = !failure;
    m_error = failure;
    m_checking = false;
    emit changed();
}

QCoro::Task<void> ServiceSetup::save()
{
    if (m_saving)
        co_return;
    m_saving = true;
    emit changed();
    QPointer<ServiceSetup> self(this);
    std::optional<QString> failure;
    QUrl address;
    try {
        address = serviceAddress(m_address);
        co_await m_services.saveSettings(address);
    } catch (const FormatError &) {
        // A malformed address gets its own text; other exceptions are reported as a storage
        // failure.
        failure = QStringLiteral("请输入完整的 HTTPS 服务地址。");
    } catch (...) {
        failure = QStringLiteral("无法保存地址，请检查应用目录的读写权限。");
    }
    if (!self || !shown())
        co_return;
    if (failure) {
        m_saving = false;
        m_error = failure;
        emit changed();
        co_return;
    }
    m_result = address;
    dismiss();
}

void ServiceSetup::startCheck()
{
    core::spawn(check());
}

void ServiceSetup::startSave()
{
    core::spawn(save());
}

void ServiceSetup::submit()
{
    if (!m_checking)
        startSave();
}

} // namespace quelto::ui
