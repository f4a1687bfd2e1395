#pragma once

#include "protocol/session.h"

#include <QString>
#include <array>
#include <optional>
#include <set>

namespace quelto {

// The extensions a session may agree on, in the order their confirmations are written after
// "desktop/1". Both ends follow this one table, and so does docs/protocol.md.
enum class Extension { input, taps, same, stream, clipboard, files };

struct AgreementEntry {
    Extension extension;
    const QString &confirmation;  // the host's line
    bool controlOnly;             // confirmed only when control is granted
};

const std::array<AgreementEntry, 6> &agreementTable();

// Whether `request` offers `extension`.
bool offers(const SessionRequest &request, Extension extension);

// The confirmations of one session as the guest reads them: each only to its own offer, once, in
// the table's order, only with control where the table says so, and only while the confirmations
// last (before the first picture).
class GuestAgreement {
public:
    explicit GuestAgreement(SessionRequest request) : m_request(request) {}

    // The extension `line` confirms, taken now; none when the line is no confirmation this guest
    // may take here (the caller then treats it as any other line).
    std::optional<Extension> take(const QString &line, bool controlling);
    bool agreed(Extension extension) const { return m_agreed.count(extension) > 0; }
    // The first picture came: no confirmation is taken any more.
    void close() { m_closed = true; }

private:
    SessionRequest m_request;
    std::set<Extension> m_agreed;
    int m_last = -1;  // the table's index of the newest confirmation taken
    bool m_closed = false;
};

} // namespace quelto
