#pragma once

#include "core/errors.h"
#include "engine/messenger.h"
#include "parts/desktop/desktop_source.h"

#include <QPointer>

namespace quelto {

inline const QString kDesktopChannel = QStringLiteral("cn.quelto.remote/desktop");

// An error reply of a method channel: its code, message and details.
class DesktopChannelError : public Error {
public:
    DesktopChannelError(QString code, const QString &message, QVariant details)
        : Error(message), m_code(std::move(code)), m_details(std::move(details)) {}
    const QString &code() const { return m_code; }
    const QVariant &details() const { return m_details; }

private:
    QString m_code;
    QVariant m_details;
};

// Nobody installed a handler for the channel (the runner does not serve the desktop).
class MissingChannelError : public Error {
public:
    using Error::Error;
};

// The handler does not know the method.
class NotImplementedError : public Error {
public:
    using Error::Error;
};

// Calls one method on a named channel of `messenger` and yields its result.
QCoro::Task<QVariant> invokeMethod(engine::Messenger *messenger, QString channel, QString method, QVariant argument);

// The display reached through the runner's desktop channel. Holds no state of its own.
class NativeDesktop : public DesktopSource {
public:
    explicit NativeDesktop(engine::Messenger *messenger) : m_messenger(messenger) {}

    QCoro::Task<void> prepare(AccessMode access) override;
    QCoro::Task<QByteArray> capture(int frameEdge) override;
    QCoro::Task<void> input(DesktopInput input) override;
    bool streams() const override { return true; }
    QCoro::Task<StreamUpdate> stream(StreamAsk ask) override;
    void endSharing() override;

private:
    QPointer<engine::Messenger> m_messenger;
};

} // namespace quelto
