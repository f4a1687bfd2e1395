/*
 * Checks the binary value codec, the message channel and the desktop object built on them. A call
 * is encoded to bytes and carried by a Messenger to the handler registered under a channel name;
 * the handler's MethodResult comes back as a reply that turns into a value or an exception. The
 * desktop tests use a lambda as the platform side and record what reaches it. Replies arrive on a
 * later turn of the event loop, so a test has to run the loop, through runToEnd or spinUntil,
 * before it looks at results.
 */
#include "desktop/native_desktop.h"
#include "engine/codec.h"
#include "engine/messenger.h"
#include "support/support.h"

#include <gtest/gtest.h>

using namespace quelto;
using namespace quelto::engine;

TEST(StandardCodec, RoundTripsEveryValueKind)
{
    QVariantMap map;
    map.insert("int", qint64(-7));
    map.insert("big", qint64(1) << 40);
    map.insert("real", 2.5);
    map.insert("text", QString::fromUtf8("主显示器"));
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end and leave an empty array.
    map.insert("bytes", QByteArray("\x00\xFF\x10", 3));
    map.insert("list", QVariantList{true, false, QVariant(), QString("x")});
    // 70000 is more than 65535, so the length of this string does not fit in 16 bits.
    map.insert("long", QString(70000, u'y'));
    const QVariant decoded = StandardCodec::decodeValue(StandardCodec::encodeValue(map));
    ASSERT_EQ(decoded.typeId(), QMetaType::QVariantMap);
    const QVariantMap back = decoded.toMap();
    EXPECT_EQ(back["int"].toLongLong(), -7);
    EXPECT_EQ(back["big"].toLongLong(), qint64(1) << 40);
    EXPECT_EQ(back["real"].typeId(), QMetaType::Double);
    EXPECT_EQ(back["real"].toDouble(), 2.5);
    EXPECT_EQ(back["text"].toString(), QString::fromUtf8("主显示器"));
    EXPECT_EQ(back["bytes"].typeId(), QMetaType::QByteArray);
    EXPECT_EQ(back["bytes"].toByteArray(), QByteArray("\x00\xFF\x10", 3));
    EXPECT_EQ(back["list"].toList().size(), 4);
    // The empty QVariant keeps its place as the third of four items and comes back invalid, not
    // dropped or turned into text.
    EXPECT_FALSE(back["list"].toList()[2].isValid());
    EXPECT_EQ(back["long"].toString().size(), 70000);

    // An integer stays an integer and a real stays a real.
    EXPECT_EQ(StandardCodec::decodeValue(StandardCodec::encodeValue(2560)).typeId(), QMetaType::LongLong);
    // 2560.0 has no fraction, so an encoder that chose the type by value would turn it into an
    // integer here.
    EXPECT_EQ(StandardCodec::decodeValue(StandardCodec::encodeValue(2560.0)).typeId(), QMetaType::Double);
}

TEST(StandardCodec, MalformedBytesAreRefused)
{
    // The first literal is split because \x05ab would be read as one hex escape. Explicit lengths
    // keep the zero bytes in, and the last entry shows that empty input is an error, not a null
    // value.
    for (const QByteArray &bad : {QByteArray("\x07\x05" "ab", 4), QByteArray("\x63", 1), QByteArray("\x03\x01", 2),
                                  QByteArray("\x00\x00", 2), QByteArray()}) {
        EXPECT_THROW(StandardCodec::decodeValue(bad), CodecError) << bad.toHex().constData();
    }
    EXPECT_THROW(MethodReply::decode(QByteArray("\x05", 1)), CodecError);
}

namespace {
struct Call {
    QString method;
    QVariant argument;
};
} // namespace

TEST(NativeDesktop, CallsTheChannelAndMapsReplies)
{
    Messenger messenger;
    QList<Call> calls;
    bool repliedInsideSend = false;
    setMethodCallHandler(messenger, kDesktopChannel,
                         [&](const QString &method, const QVariant &argument, std::shared_ptr<MethodResult> result) {
                             calls.append({method, argument});
                             // The control case has to come before the plain prepare case, which
                             // would otherwise answer success for it. Capture is split the same
                             // way: 2560 gets an image, another size gets success without a value.
                             if (method == "prepare" && argument == "control")
                                 result->error("desktop", QString::fromUtf8("需要辅助功能权限"));
                             else if (method == "prepare")
                                 result->success();
                             else if (method == "capture" && argument.toInt() == 2560)
                                 result->success(QByteArray("\xFF\xD8jpeg", 6));
                             else if (method == "capture")
                                 result->success();
                             else if (method == "input")
                                 result->success();
                             else
                                 result->notImplemented();
                         });
    NativeDesktop desktop(&messenger);

    // Started but not waited for, so the loop has not run yet when isCompleted is read. This call
    // still reaches the handler and takes calls[0]; the next prepare takes calls[1].
    auto pending = core::spawn(desktop.prepare(AccessMode::view));
    repliedInsideSend = pending.isCompleted();
    EXPECT_FALSE(repliedInsideSend) << "replies arrive on a later turn of the loop";
    core::runToEnd(desktop.prepare(AccessMode::view));

    try {
        core::runToEnd(desktop.prepare(AccessMode::control));
        ADD_FAILURE();
    } catch (const DesktopChannelError &error) {
        EXPECT_EQ(error.code(), "desktop");
        EXPECT_EQ(error.message(), QString::fromUtf8("需要辅助功能权限"));
        EXPECT_FALSE(error.details().isValid());
    }
    EXPECT_EQ(core::runToEnd(desktop.capture(2560)), QByteArray("\xFF\xD8jpeg", 6));
    EXPECT_THROW(core::runToEnd(desktop.capture(1440)), DesktopChannelError) << "an absent image is a failure";
    core::runToEnd(desktop.input(DesktopInput::parse("char 1f600")));
    EXPECT_THROW(core::runToEnd(invokeMethod(&messenger, kDesktopChannel, "zoom", {})), NotImplementedError);

    // An ASSERT, so a short list ends the test before the indexes up to 5 are read. In order:
    // prepare view twice, prepare control, capture 2560, capture 1440, input.
    ASSERT_GE(calls.size(), 6);
    EXPECT_EQ(calls[0].argument, QVariant("view"));
    EXPECT_EQ(calls[2].argument, QVariant("control"));
    EXPECT_EQ(calls[3].argument.toLongLong(), 2560);
    EXPECT_EQ(calls[5].method, "input");
    EXPECT_EQ(calls[5].argument, QVariant("char 1f600"));
}

// The end of a sharing is sent without waiting, behind the input sent before it, and reaches the
// channel even when the desktop object is gone by then.
TEST(NativeDesktop, EndingTheSharingGoesOutInOrderWithoutWaiting)
{
    Messenger messenger;
    QStringList methods;
    setMethodCallHandler(messenger, kDesktopChannel,
                         [&](const QString &method, const QVariant &, std::shared_ptr<MethodResult> result) {
                             methods.append(method);
                             result->success();
                         });
    {
        // The inner scope destroys the desktop object before the loop runs, with both messages
        // still undelivered.
        NativeDesktop desktop(&messenger);
        core::spawn(desktop.input(DesktopInput::parse("down left 1 1", true)));
        desktop.endSharing();
        EXPECT_TRUE(methods.isEmpty()) << "delivered on a later turn of the loop";
    }
    EXPECT_TRUE(testkit::spinUntil([&] { return methods.size() == 2; }));
    EXPECT_EQ(methods, (QStringList{"input", "release"}));
}

TEST(NativeDesktop, ChannelWithoutHandlerIsTheMissingChannelFailure)
{
    Messenger messenger;
    NativeDesktop desktop(&messenger);
    EXPECT_THROW(core::runToEnd(desktop.prepare(AccessMode::view)), MissingChannelError);
    NativeDesktop orphan(nullptr);
    EXPECT_THROW(core::runToEnd(orphan.capture(1440)), MissingChannelError);
}

TEST(Messenger, EveryCallGetsExactlyOneReply)
{
    Messenger messenger;
    messenger.setMessageHandler("twice", [](const QByteArray &, Messenger::Reply reply) {
        reply(StandardCodec::encodeSuccess(1));
        reply(StandardCodec::encodeSuccess(2));
    });
    int replies = 0;
    messenger.send("twice", StandardCodec::encodeMethodCall("x", {}), [&](bool handled, const QByteArray &envelope) {
        ++replies;
        EXPECT_TRUE(handled);
        EXPECT_EQ(MethodReply::decode(envelope).result.toInt(), 1);
    });
    // The condition is never true, so the loop runs for the whole 50 ms and a wrong second reply
    // would have time to arrive.
    testkit::spinUntil([] { return false; }, core::Millis(50));
    EXPECT_EQ(replies, 1);
}
