/*
 * Carries byte messages to per-channel handlers and their replies back, using queued calls for
 * both directions. setMethodCallHandler() layers decoded method calls on top, with MethodResult
 * encoding the answer. The handler table has no lock, so handlers must be set on the messenger's
 * own thread, where send() looks them up.
 */
#include "engine/messenger.h"

#include <QCoreApplication>

namespace quelto::engine {

void Messenger::setMessageHandler(const QString &channel, Handler handler)
{
    // An empty handler uninstalls the channel.
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

void Messenger::send(const QString &channel, const QByteArray &message, ReplyCallback callback)
{
    QPointer<Messenger> self(this);
    QMetaObject::invokeMethod(this, [self, channel, message, callback = std::move(callback)]() mutable {
        auto deliver = [self, callback](bool handled, const QByteArray &envelope) {
            // Replies may come from any thread (a capture worker); deliver on the main thread.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [callback, handled, envelope] {
                if (callback)
                    callback(handled, envelope);
            }, Qt::QueuedConnection);
        };
        if (!self)
            return;
        // Looked up at delivery, not when send() was called. The copy keeps the handler alive even
        // if it replaces itself while running.
        const auto handler = self->m_handlers.value(channel);
        if (!handler) {
            deliver(false, {});
            return;
        }
        // Shared by all copies of the reply function, so the first answer wins, even across
        // threads.
        auto once = std::make_shared<std::atomic<bool>>(false);
        handler(message, [deliver, once](const QByteArray &envelope) {
            if (!once->exchange(true))
                deliver(true, envelope);
        });
    }, Qt::QueuedConnection);
}

void MethodResult::send(const QByteArray &envelope)
{
    // Emptied before the call, so a second answer does nothing.
    if (auto reply = std::exchange(m_reply, nullptr))
        reply(envelope);
}

void MethodResult::success(const QVariant &result)
{
    send(StandardCodec::encodeSuccess(result));
}

void MethodResult::error(const QString &code, const QString &message, const QVariant &details)
{
    send(StandardCodec::encodeError(code, message, details));
}

void MethodResult::notImplemented()
{
    // The sender still sees `handled` as true, with an empty envelope.
    send({});
}

void setMethodCallHandler(Messenger &messenger, const QString &channel,
                          std::function<void(const QString &, const QVariant &, std::shared_ptr<MethodResult>)> handler)
{
    messenger.setMessageHandler(channel, [handler](const QByteArray &message, Messenger::Reply reply) {
        auto result = std::make_shared<MethodResult>(std::move(reply));
        std::pair<QString, QVariant> call;
        try {
            // Only decoding is guarded; exceptions from the handler pass through.
            call = StandardCodec::decodeMethodCall(message);
        } catch (const CodecError &error) {
            result->error(QStringLiteral("error"), QString::fromUtf8(error.what()));
            return;
        }
        handler(call.first, call.second, result);
    });
}

} // namespace quelto::engine
