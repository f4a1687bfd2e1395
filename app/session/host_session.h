#pragma once

#include "protocol/session.h"

namespace quelto {

// The host's record of the one accepted guest: the host may grant less than asked, never more.
class HostSession {
public:
    explicit HostSession(SessionRequest request) : m_request(request) {}

    const SessionRequest &request() const { return m_request; }
    SessionState state() const { return m_state; }
    bool isActive() const { return m_state == SessionState::viewing || m_state == SessionState::controlling; }

    void approve(AccessMode granted);
    void end() { m_state = SessionState::ended; }

private:
    SessionRequest m_request;
    SessionState m_state = SessionState::pending;
};

} // namespace quelto
