/*
 * Checks the state rules of a session without any network: a request starts as pending, approval
 * moves it to viewing or controlling but never beyond what was asked, and ending is final from any
 * state tried here.
 */
#include "core/errors.h"
#include "session/host_session.h"

#include <gtest/gtest.h>

using namespace quelto;

TEST(HostSession, GrantsLessNeverMore)
{
    // The refused approval must leave the session pending, so that the smaller grant can still
    // follow.
    HostSession viewOnly(SessionRequest(AccessMode::view, true, 2560));
    try {
        viewOnly.approve(AccessMode::control);
        FAIL();
    } catch (const ArgumentError &error) {
        EXPECT_STREQ(error.what(), "Exceeds requested access");
        EXPECT_EQ(error.name(), "granted");
        EXPECT_EQ(error.value().toString(), "control");
    }
    EXPECT_EQ(viewOnly.state(), SessionState::pending);
    viewOnly.approve(AccessMode::view);
    EXPECT_EQ(viewOnly.state(), SessionState::viewing);

    // Granting less than was asked is allowed: control requested, view given.
    HostSession asked(SessionRequest(AccessMode::control, true, 2560));
    asked.approve(AccessMode::view);
    EXPECT_EQ(asked.state(), SessionState::viewing);

    HostSession full(SessionRequest(AccessMode::control, true, 2560));
    full.approve(AccessMode::control);
    EXPECT_EQ(full.state(), SessionState::controlling);
    EXPECT_TRUE(full.isActive());
}

TEST(HostSession, OnlyPendingCanBeApprovedAndEndIsFinal)
{
    HostSession session(SessionRequest(AccessMode::control, false, 1440));
    session.approve(AccessMode::control);
    EXPECT_THROW(
        {
            try {
                // Even a lower access is refused once the session is approved.
                session.approve(AccessMode::view);
            } catch (const StateError &error) {
                EXPECT_STREQ(error.what(), "Only a pending session can be approved");
                throw;
            }
        },
        StateError);
    session.end();
    EXPECT_EQ(session.state(), SessionState::ended);
    EXPECT_FALSE(session.isActive());
    EXPECT_THROW(session.approve(AccessMode::view), StateError);
    // Ending twice is harmless.
    session.end();
    EXPECT_EQ(session.state(), SessionState::ended);

    // A request ended without an answer cannot be approved later.
    HostSession undecided(SessionRequest(AccessMode::view, true, 2560));
    undecided.end();
    EXPECT_THROW(undecided.approve(AccessMode::view), StateError);
}
