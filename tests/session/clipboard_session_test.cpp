// The shared clipboard between a host and a guest: its agreement, text going both ways and never
// back, the host's switch, and what the host refuses.
#include "parts/clipboard/clipboard_sync.h"
#include "protocol/clipboard.h"
#include "protocol/stream.h"
#include "session/session_support.h"
#include "support/fake_desktop.h"

#include <QElapsedTimer>

using namespace quelto;
using namespace quelto::testkit;

namespace {

// A machine's clipboard: like a real one, it says it changed also when the session set it.
class FakeClipboard : public SharedClipboard {
public:
    std::optional<QString> text() override { return m_text; }
    bool secret() override { return m_secret; }
    // A password manager copies `text`, marked as a secret.
    void copySecret(const QString &text)
    {
        m_secret = true;
        m_text = text;
        emit changed();
        m_secret = false;
    }
    void setText(const QString &text) override
    {
        set.append(text);
        copy(text);
    }
    // A person copies `text` on this machine.
    void copy(const QString &text)
    {
        m_text = text;
        emit changed();
    }
    QStringList set;  // what the session put here, in order

private:
    std::optional<QString> m_text;
    bool m_secret = false;
};

class ClipboardSessionTest : public HostAndGuestTest {
protected:
    void bindHost(bool withClipboard = true)
    {
        bindOn();
        if (withClipboard)
            host->setClipboard(&hostClipboard);
    }

    // The real guest with its own clipboard, given control.
    void controllingGuest()
    {
        guest = core::runToEnd(LanController::connect(host->invitation(), AccessMode::control, {}, quick()));
        guest->setClipboard(&guestClipboard);
        guest->onClipboardChanged = [this] { ++guestTold; };
        follow(guest.get(), log);
        ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
        host->approve(AccessMode::control);
        ASSERT_TRUE(spinUntil([&] { return guest->clipboardAgreed(); }));
        EXPECT_TRUE(host->clipboardAgreed() && host->clipboardShared() && guest->clipboardShared());
    }

    // A raw guest that offered everything, approved with control, up to its last confirmation.
    RawGuest rawGuest(bool offer = true)
    {
        RawGuest raw = RawGuest::requesting(host->invitation(),
                                            requestLine(AccessMode::control, true, 2560, true, true, false, offer));
        EXPECT_EQ(raw.next(), "pending");
        host->approve(AccessMode::control);
        EXPECT_EQ(raw.next(), "controlling");
        EXPECT_EQ(raw.next(), "desktop/1");
        EXPECT_EQ(raw.next(), kInputAgreementLine);
        EXPECT_EQ(raw.next(), kSameFrameAgreementLine);
        if (offer)
            EXPECT_EQ(raw.next(), kClipboardAgreementLine);
        return raw;
    }

    FakeClipboard hostClipboard, guestClipboard;
    int guestTold = 0;
};

} // namespace

TEST_F(ClipboardSessionTest, CopiedTextGoesBothWaysAndNeverComesBack)
{
    bindHost();
    controllingGuest();
    if (HasFatalFailure())
        return;
    guestClipboard.copy(QStringLiteral("a long command to paste"));
    ASSERT_TRUE(spinUntil([&] { return hostClipboard.set == QStringList{"a long command to paste"}; })) << hostClipboard.set.join('|').toStdString();
    const QString error = QStringLiteral("错误：找不到驱动程序 ✓\n第二行");
    hostClipboard.copy(error);
    ASSERT_TRUE(spinUntil([&] { return guestClipboard.set == QStringList{error}; }));
    // The largest text there may be, whole.
    const QString largest(kMaxClipboardBytes, QLatin1Char('x'));
    hostClipboard.copy(largest);
    ASSERT_TRUE(spinUntil([&] { return guestClipboard.set.size() == 2; }, 10000ms));
    EXPECT_EQ(guestClipboard.set.last(), largest);
    // One byte too many stays on its machine; a last copy on the guest marks the end.
    hostClipboard.copy(largest + QLatin1Char('y'));
    guestClipboard.copy(QStringLiteral("after"));
    ASSERT_TRUE(spinUntil([&] { return hostClipboard.set.size() == 2; }));
    // What each side was given went back to neither (an echo would have come before the marker).
    EXPECT_EQ(hostClipboard.set, (QStringList{"a long command to paste", "after"}));
    EXPECT_EQ(guestClipboard.set, (QStringList{error, largest}));
    EXPECT_TRUE(log->error.empty()) << log->error;
}

TEST_F(ClipboardSessionTest, QuickChangesComeDownToTheNewest)
{
    bindHost();
    controllingGuest();
    if (HasFatalFailure())
        return;
    for (int i = 1; i <= 20; ++i)
        guestClipboard.copy(QStringLiteral("copy %1").arg(i));
    ASSERT_TRUE(spinUntil([&] { return !hostClipboard.set.isEmpty() && hostClipboard.set.last() == "copy 20"; }));
    EXPECT_LE(hostClipboard.set.size(), 2) << hostClipboard.set.join('|').toStdString();
}

// The other side promised one text per 300 ms; one that sends them as fast as it can gets only
// the newest taken per interval, and this person's own copy is not overwritten at its rate.
TEST_F(ClipboardSessionTest, TextsFasterThanThePaceAreTakenAtThePace)
{
    bindHost();
    RawGuest raw = rawGuest();
    QByteArray flood;
    for (int i = 1; i <= 200; ++i)
        flood += clipMessage(QStringLiteral("flood %1").arg(i));
    QElapsedTimer clock;
    clock.start();
    raw.channel->write(flood);
    ASSERT_TRUE(spinUntil([&] { return !hostClipboard.set.isEmpty() && hostClipboard.set.last() == "flood 200"; }));
    const qint64 took = clock.elapsed();
    EXPECT_LE(hostClipboard.set.size(), 2 + took / ClipboardSync::kIntervalMs) << hostClipboard.set.join('|').toStdString();
    EXPECT_FALSE(host->closed().isCompleted());
}

// A copy a password manager marks as secret stays on its machine, on either end.
TEST_F(ClipboardSessionTest, ASecretCopyStaysWhereItWasCopied)
{
    bindHost();
    controllingGuest();
    if (HasFatalFailure())
        return;
    guestClipboard.copySecret(QStringLiteral("guest password"));
    hostClipboard.copySecret(QStringLiteral("host password"));
    // Plain copies afterwards go, and mark the end: a secret would have arrived before them.
    spinUntil([] { return false; }, std::chrono::milliseconds(ClipboardSync::kIntervalMs));
    guestClipboard.copy(QStringLiteral("guest, plain"));
    hostClipboard.copy(QStringLiteral("host, plain"));
    ASSERT_TRUE(spinUntil([&] { return hostClipboard.set.size() == 1 && guestClipboard.set.size() == 1; }));
    EXPECT_EQ(hostClipboard.set, QStringList{"guest, plain"});
    EXPECT_EQ(guestClipboard.set, QStringList{"host, plain"});
}

// The guest's own switch: off, nothing copied on the guest's machine goes to the host and the
// host's copies are not taken, whatever the host's switch says; the host's switch is unchanged.
TEST_F(ClipboardSessionTest, TheGuestsOwnSwitchKeepsItsClipboardToItself)
{
    bindHost();
    controllingGuest();
    if (HasFatalFailure())
        return;
    const int told = guestTold;
    guest->setClipboardSharedHere(false);
    EXPECT_FALSE(guest->clipboardShared());
    EXPECT_TRUE(guest->clipboardOnAtHost());
    EXPECT_EQ(guestTold, told + 1);
    guestClipboard.copy(QStringLiteral("guest, while off"));
    hostClipboard.copy(QStringLiteral("host, while off"));
    EXPECT_FALSE(spinUntil([&] { return !hostClipboard.set.isEmpty() || !guestClipboard.set.isEmpty(); }, 600ms));
    guest->setClipboardSharedHere(true);
    guestClipboard.copy(QStringLiteral("guest, on again"));
    ASSERT_TRUE(spinUntil([&] { return hostClipboard.set == QStringList{"guest, on again"}; }));
    EXPECT_TRUE(guestClipboard.set.isEmpty()) << "what the host copied while off came through";
}

TEST_F(ClipboardSessionTest, TheHostsSwitchStopsBothWaysAndTheGuestIsTold)
{
    bindHost();
    controllingGuest();
    if (HasFatalFailure())
        return;
    const int told = guestTold;
    host->setClipboardShared(false);
    ASSERT_TRUE(spinUntil([&] { return !guest->clipboardShared(); }));
    EXPECT_EQ(guestTold, told + 1);
    // Copied on either side while off: it stays there, also once the switch is on again.
    guestClipboard.copy(QStringLiteral("guest, while off"));
    hostClipboard.copy(QStringLiteral("host, while off"));
    host->setClipboardShared(true);
    ASSERT_TRUE(spinUntil([&] { return guest->clipboardShared(); }));
    guestClipboard.copy(QStringLiteral("guest, on again"));
    hostClipboard.copy(QStringLiteral("host, on again"));
    ASSERT_TRUE(spinUntil([&] { return !hostClipboard.set.isEmpty() && !guestClipboard.set.isEmpty(); }));
    EXPECT_EQ(hostClipboard.set, QStringList{"guest, on again"});
    EXPECT_EQ(guestClipboard.set, QStringList{"host, on again"});
    // At the end nothing goes any more.
    guest->close();
    ASSERT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));
    EXPECT_FALSE(host->clipboardShared());
}

// Only a guest with control that offered it, and a host that has a clipboard to share, agree;
// everyone else sees the conversation without it.
TEST_F(ClipboardSessionTest, TheClipboardIsAgreedOnlyWhenBothEndsSpeakItWithControl)
{
    struct Case {
        const char *name;
        bool hostClipboard;
        QString request;
        AccessMode granted;
        bool agreed;
    } cases[] = {
        {"offered, control", true, requestLine(AccessMode::control, true, 2560, true, true, false, true), AccessMode::control, true},
        {"offered, view granted", true, requestLine(AccessMode::control, true, 2560, true, true, false, true), AccessMode::view, false},
        {"a host without a clipboard", false, requestLine(AccessMode::control, true, 2560, true, true, false, true), AccessMode::control, false},
        {"no offer", true, requestLine(AccessMode::control, true, 2560, true, true, false, false), AccessMode::control, false},
        {"not the integer 1", true,
         R"({"version":1,"type":"session.request","access":"control","desktop":1,"frameEdge":2560,"clipboard":"1"})",
         AccessMode::control, false},
    };
    for (const Case &c : cases) {
        bindHost(c.hostClipboard);
        RawGuest raw = RawGuest::requesting(host->invitation(), c.request);
        EXPECT_EQ(raw.next(), "pending") << c.name;
        host->approve(c.granted);
        EXPECT_EQ(host->clipboardAgreed(), c.agreed) << c.name;
        const QStringList lines = raw.linesBeforePong();
        EXPECT_EQ(lines.contains(kClipboardAgreementLine), c.agreed) << c.name << ": " << lines.join('|').toStdString();
        if (c.agreed && !lines.isEmpty())
            EXPECT_EQ(lines.last(), kClipboardAgreementLine) << c.name;
        core::runToEnd(host->close());
        host.reset();
    }
}

TEST_F(ClipboardSessionTest, AHostilePeersClipboardLinesEndTheSession)
{
    struct Case {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"no bytes", "clip 0\n"},
        {"a leading zero", "clip 05\nhello"},
        {"over the limit", "clip 1048577\n"},
        {"not a number", "clip five\n"},
        {"invalid UTF-8", "clip 2\n\xC3\x28"},
        {"a NUL", "clip 3\na\0b"},
    };
    for (const Case &c : cases) {
        bindHost();
        RawGuest raw = rawGuest();
        raw.channel->write(QByteArray(c.bytes.constData(), c.bytes.size() + (QByteArrayView(c.name) == "a NUL" ? 1 : 0)));
        EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }, 3000ms)) << c.name;
        EXPECT_TRUE(hostClipboard.set.isEmpty()) << c.name;
        host.reset();
    }
    // A clipboard line where none was agreed.
    bindHost(false);
    RawGuest raw = rawGuest(false);
    raw.channel->write(clipMessage(QStringLiteral("unasked")));
    EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }, 3000ms));
    host.reset();
    // And a good one is taken.
    bindHost();
    RawGuest good = rawGuest();
    good.channel->write(clipMessage(QStringLiteral("fine")));
    EXPECT_TRUE(spinUntil([&] { return hostClipboard.set == QStringList{"fine"}; }));
    EXPECT_FALSE(host->closed().isCompleted());
}
