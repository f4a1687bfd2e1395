/*
 * Turns desktop operations into method calls on a messenger channel, and the replies into return
 * values or exceptions. Each awaited operation goes through invokeMethod(), which encodes the
 * call, waits for the reply and sorts the outcome. capture() and stream() then check the shape of
 * the result, while endSharing() bypasses this path and sends without waiting.
 */
#include "desktop/native_desktop.h"

#include "core/async.h"

namespace quelto {

// The strings are taken by value because the coroutine still reads them after its suspension, for
// the error texts. messenger is used only before the wait, so this function does not touch it
// again if it is destroyed meanwhile.
QCoro::Task<QVariant> invokeMethod(engine::Messenger *messenger, QString channel, QString method, QVariant argument)
{
    if (!messenger)
        throw MissingChannelError("No messenger for " + channel.toStdString());
    // The callback's copy shares its state with this one, so a reply that arrives before the
    // co_await is kept and the coroutine goes on without suspending.
    core::Completion<std::pair<bool, QByteArray>> reply;
    messenger->send(channel, engine::StandardCodec::encodeMethodCall(method, argument),
                    [reply](bool handled, const QByteArray &envelope) mutable { reply.complete({handled, envelope}); });
    const auto [handled, envelope] = co_await reply;
    if (!handled)
        throw MissingChannelError("No handler on " + channel.toStdString());
    engine::MethodReply decoded;
    try {
        decoded = engine::MethodReply::decode(envelope);
    } catch (const engine::CodecError &error) {
        // An undecodable reply reaches callers as the same exception type as a failure sent by the
        // other side; the code "codec" tells them apart.
        throw DesktopChannelError(QStringLiteral("codec"), QString::fromUtf8(error.what()), {});
    }
    switch (decoded.kind) {
    case engine::MethodReply::Success:
        co_return decoded.result;
    case engine::MethodReply::Failure:
        throw DesktopChannelError(decoded.code, decoded.message.toString(), decoded.details);
    case engine::MethodReply::NotImplemented:
        // Leaves the switch for the throw below, which also catches a kind that no case lists.
        break;
    }
    throw NotImplementedError("Method not implemented: " + method.toStdString());
}

QCoro::Task<void> NativeDesktop::prepare(AccessMode access)
{
    co_await invokeMethod(m_messenger.data(), kDesktopChannel, QStringLiteral("prepare"), accessName(access));
}

QCoro::Task<QByteArray> NativeDesktop::capture(int frameEdge)
{
    const QVariant result = co_await invokeMethod(m_messenger.data(), kDesktopChannel, QStringLiteral("capture"), frameEdge);
    // The type is tested as well as the content, because toByteArray() would also convert other
    // types, such as a string.
    if (result.typeId() != QMetaType::QByteArray || result.toByteArray().isEmpty())
        throw DesktopChannelError(QStringLiteral("desktop"), QStringLiteral("Capture returned no image"), {});
    co_return result.toByteArray();
}

QCoro::Task<StreamUpdate> NativeDesktop::stream(StreamAsk ask)
{
    const QVariantMap argument{{QStringLiteral("width"), ask.view.width()},     {QStringLiteral("height"), ask.view.height()},
                               {QStringLiteral("edge"), ask.frameEdge},         {QStringLiteral("quality"), ask.quality},
                               {QStringLiteral("full"), ask.full},              {QStringLiteral("refine"), ask.refine},
                               {QStringLiteral("refineQuality"), ask.refineQuality},
                               {QStringLiteral("refineAfter"), ask.refineAfterMs}};
    const QVariant result = co_await invokeMethod(m_messenger.data(), kDesktopChannel, QStringLiteral("stream"), argument);
    // A result that cannot convert gives an empty map, so width and height become 0 and the check
    // below throws. Empty or absent tiles pass that check; only the size is required.
    const QVariantMap reply = result.toMap();
    StreamUpdate update;
    update.picture = QSize(reply.value(QStringLiteral("width")).toInt(), reply.value(QStringLiteral("height")).toInt());
    update.tiles = reply.value(QStringLiteral("tiles")).toByteArray();
    if (result.typeId() != QMetaType::QVariantMap || update.picture.isEmpty())
        throw DesktopChannelError(QStringLiteral("desktop"), QStringLiteral("Stream returned no picture"), {});
    co_return update;
}

QCoro::Task<void> NativeDesktop::input(DesktopInput input)
{
    co_await invokeMethod(m_messenger.data(), kDesktopChannel, QStringLiteral("input"), input.command());
}

// A null messenger is simply skipped here, whereas the awaited operations throw
// MissingChannelError for it.
void NativeDesktop::endSharing()
{
    // Sent, not awaited: the runner's channel outlives every session, and the message goes out
    // behind every input sent before it.
    if (m_messenger)
        m_messenger->send(kDesktopChannel, engine::StandardCodec::encodeMethodCall(QStringLiteral("release"), {}), nullptr);
}

} // namespace quelto
