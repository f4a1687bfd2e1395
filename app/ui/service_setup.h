#pragma once

#include "ui/dialog_model.h"
#include "ui/services.h"

#include <QUrl>
#include <optional>

namespace quelto::ui {

// The dialog in which the pairing service's address is entered, checked and stored.
class ServiceSetup : public DialogModel {
    Q_OBJECT
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool passed READ passed NOTIFY changed)

public:
    ServiceSetup(std::optional<QUrl> current, Services services, QObject *parent = nullptr);

    QCoro::Task<void> check();
    QCoro::Task<void> save();
    void close() override {}

    QString address() const { return m_address; }
    void setAddress(const QString &address);
    QString error() const { return m_error.value_or(QString()); }
    bool saving() const { return m_saving; }
    bool checking() const { return m_checking; }
    bool passed() const { return m_passed; }
    // The stored address once a save succeeded.
    const std::optional<QUrl> &result() const { return m_result; }

    Q_INVOKABLE void startCheck();
    Q_INVOKABLE void startSave();
    // Enter in the field: saves, unless a check is running.
    Q_INVOKABLE void submit();

signals:
    void addressChanged();

private:
    Services m_services;
    QString m_address;
    std::optional<QString> m_error;
    bool m_saving = false;
    bool m_checking = false;
    bool m_passed = false;
    std::optional<QUrl> m_result;
};

} // namespace quelto::ui
