// The agreement's one table as the guest reads the host's confirmations: each only to its own
// offer, once, in the table's order, with control where it needs it.
#include "protocol/clipboard.h"
#include "protocol/files.h"
#include "protocol/stream.h"
#include "session/agreement.h"

#include <gtest/gtest.h>

using namespace quelto;

// Each case feeds its lines one by one to a GuestAgreement built from its request and gathers
// those that take() accepts.
TEST(GuestAgreement, ConfirmationsAreTakenOnlyToTheirOfferOnceInOrder)
{
    const SessionRequest everything(AccessMode::control, true, 2560, true, true, true, true, true, true);
    const SessionRequest toView(AccessMode::view, true, 2560, false, true, true, false, true, false);
    const SessionRequest nothing(AccessMode::control, true, 2560);
    struct Case {
        const char *name;
        SessionRequest request;
        // Given to take() with each line, apart from the access requested: one case asks for
        // control but has false here, and loses input/2, tap/1 and clipboard/1.
        bool controlling;
        QStringList lines;
        // Order counts: in "out of order", taking same/1 rules out the earlier input/2, and
        // files/1 then rules out stream/1, leaving same/1 and files/1.
        QStringList taken;  // the lines taken, the rest refused
    } cases[] = {
        {"all of them, in order", everything, true,
         {"input/2", "tap/1", "same/1", "stream/1", "clipboard/1", "files/1"},
         {"input/2", "tap/1", "same/1", "stream/1", "clipboard/1", "files/1"}},
        {"some of them, in order", everything, true, {"input/2", "stream/1", "files/1"}, {"input/2", "stream/1", "files/1"}},
        {"out of order", everything, true, {"same/1", "input/2", "files/1", "stream/1"}, {"same/1", "files/1"}},
        {"twice", everything, true, {"same/1", "same/1"}, {"same/1"}},
        {"key taps without the input extension", everything, true, {"tap/1", "same/1"}, {"same/1"}},
        {"control's confirmations to a guest that may only view", everything, false,
         {"input/2", "tap/1", "same/1", "clipboard/1", "files/1"}, {"same/1", "files/1"}},
        {"a request to view", toView, false, {"input/2", "same/1", "stream/1", "clipboard/1", "files/1"},
         {"same/1", "stream/1", "files/1"}},
        {"no offers", nothing, true, {"input/2", "same/1", "stream/1", "files/1"}, {}},
        {"no confirmation at all", everything, true, {"desktop/1", "pong", "clipboard on"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new agreement for each case, since it remembers what it took: a shared one would
        // refuse same/1 after the first case.
        GuestAgreement agreement(c.request);
        QStringList taken;
        for (const QString &line : c.lines)
            if (agreement.take(line, c.controlling))
                taken.append(line);
        // Compares content, order and count, so a line taken twice fails too.
        EXPECT_EQ(taken, c.taken);
    }
    // Once the first picture came, nothing more is a confirmation.
    GuestAgreement closing(everything);
    // Closed before any line is taken, so the refusal of same/1, which this request otherwise
    // allows, can only come from close().
    closing.close();
    EXPECT_FALSE(closing.take(QStringLiteral("same/1"), true));
}
