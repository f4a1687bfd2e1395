#pragma once

#include "engine/codec.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <functional>

namespace quelto::engine {

// Named binary channels between the engine's host program and App. Messages and replies are
// bytes; every delivery (of a message to its handler and of a reply to its sender) happens
// on a later turn of the main event loop, never inside the caller's own call.
class Messenger : public QObject {
    Q_OBJECT
public:
    using Reply = std::function<void(const QByteArray &envelope)>;
    using Handler = std::function<void(const QByteArray &message, Reply reply)>;
    // `handled` is false when no handler was installed for the channel.
    using ReplyCallback = std::function<void(bool handled, const QByteArray &envelope)>;

    explicit Messenger(QObject *parent = nullptr) : QObject(parent) {}

    void setMessageHandler(const QString &channel, Handler handler);
    void send(const QString &channel, const QByteArray &message, ReplyCallback callback);

private:
    QHash<QString, Handler> m_handlers;
};

// A method reply as the handler writes it: exactly one of success, error or not implemented.
class MethodResult {
public:
    explicit MethodResult(Messenger::Reply reply) : m_reply(std::move(reply)) {}
    void success(const QVariant &result = {});
    void error(const QString &code, const QString &message, const QVariant &details = {});
    void notImplemented();

private:
    void send(const QByteArray &envelope);
    Messenger::Reply m_reply;
};

// Installs a method-call handler on `channel`: decodes calls with the standard codec and
// hands the handler a result object that must be answered exactly once.
void setMethodCallHandler(Messenger &messenger, const QString &channel,
                          std::function<void(const QString &method, const QVariant &argument,
                                             std::shared_ptr<MethodResult> result)> handler);

} // namespace quelto::engine
