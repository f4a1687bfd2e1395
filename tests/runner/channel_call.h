/*
 * Runs one desktop channel call to its end and turns a refusal or an unimplemented method into a
 * plain reply, so that tests compare texts instead of catching exceptions.
 */
#pragma once

#include "desktop/native_desktop.h"
#include "engine/messenger.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace quelto::testkit {

// One reply of the desktop channel, as App sees it.
struct ChannelReply {
    bool ok = false;
    QVariant value;
    QString error;
};

inline ChannelReply callChannel(engine::Messenger &messenger, const QString &method, const QVariant &argument,
                                core::Millis limit = core::Millis(30000))
{
    ChannelReply reply;
    try {
        reply.value = core::runToEnd(invokeMethod(&messenger, kDesktopChannel, method, argument), limit);
        reply.ok = true;
    } catch (const DesktopChannelError &error) {
        // Each refusal must carry the same code and no details; a mismatch fails the test, yet the
        // reply is still returned.
        EXPECT_EQ(error.code(), "desktop");
        EXPECT_FALSE(error.details().isValid());
        reply.error = error.message();
    } catch (const NotImplementedError &) {
        reply.error = "<not implemented>";
    }
    return reply;
}

} // namespace quelto::testkit
