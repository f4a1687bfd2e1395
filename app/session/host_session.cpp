/*
 * Moves a pending session to viewing or controlling; both checks throw before the state changes.
 */
#include "session/host_session.h"

#include "core/errors.h"

namespace quelto {

void HostSession::approve(AccessMode granted)
{
    if (m_state != SessionState::pending)
        throw StateError("Only a pending session can be approved");
    // A view request cannot be granted control, while a control request granted view becomes
    // viewing.
    if (granted == AccessMode::control && m_request.access() == AccessMode::view)
        throw ArgumentError(QStringLiteral("granted"), QStringLiteral("Exceeds requested access"), accessName(granted));
    m_state = granted == AccessMode::control ? SessionState::controlling : SessionState::viewing;
}

} // namespace quelto
