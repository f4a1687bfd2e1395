/*
 * Decides which protocol extensions a session uses. One ordered table pairs each extension with
 * its confirmation line, and GuestAgreement checks incoming lines against that table and the
 * guest's own request, remembering what was agreed and how far down the table it has come.
 */
#include "session/agreement.h"

#include "protocol/clipboard.h"
#include "protocol/files.h"
#include "protocol/stream.h"

namespace quelto {

// The row order is itself a rule, since take compares indexes. Rows hold references, so a
// confirmation must live as long as the table.
const std::array<AgreementEntry, 6> &agreementTable()
{
    static const std::array<AgreementEntry, 6> table{{
        {Extension::input, kInputAgreementLine, true},
        {Extension::taps, kTapAgreementLine, true},
        {Extension::same, kSameFrameAgreementLine, false},
        {Extension::stream, kStreamAgreementLine, false},
        {Extension::clipboard, kClipboardAgreementLine, true},
        {Extension::files, kFilesAgreementLine, false},
    }};
    return table;
}

bool offers(const SessionRequest &request, Extension extension)
{
    switch (extension) {
    case Extension::input:
        return request.extendedInput();
    case Extension::taps:
        return request.taps();
    case Extension::same:
        return request.sameFrames();
    case Extension::stream:
        return request.streaming();
    case Extension::clipboard:
        return request.clipboard();
    case Extension::files:
        return request.files();
    }
    return false;
}

std::optional<Extension> GuestAgreement::take(const QString &line, bool controlling)
{
    if (m_closed)
        return std::nullopt;
    const auto &table = agreementTable();
    for (int i = 0; i < int(table.size()); ++i) {
        const AgreementEntry &entry = table[size_t(i)];
        if (line != entry.confirmation)
            continue;
        // Key taps ride on the input extension: never without it.
        const bool needs = entry.extension != Extension::taps || agreed(Extension::input);
        // Confirmations may skip rows but not go back: after "same/1" (index 2), "files/1" (5) can
        // still be taken, "input/2" (0) cannot. A refusal changes no state.
        if (!offers(m_request, entry.extension) || agreed(entry.extension) || i <= m_last
            || (entry.controlOnly && !controlling) || !needs)
            return std::nullopt;
        m_last = i;
        m_agreed.insert(entry.extension);
        return entry.extension;
    }
    return std::nullopt;
}

} // namespace quelto
