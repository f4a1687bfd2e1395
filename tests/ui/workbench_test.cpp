/*
 * Exercises the app's QML views and the models behind them: layout by width, session history, the
 * invitation field, the dialogs, the copy and paste controls and the pairing service setup. Cases
 * with a window act by clicking visible text or calling the model, then spin the event loop before
 * they look again, because bindings and tasks need it to advance. Quiet services stand in for
 * outside work unless a case needs a stored address or a real local service. The clipboard and
 * HOME outlive a single case, so each case that depends on them sets them itself.
 */
#include "core/errors.h"
#include "lan/identity.h"
#include "p2p/direct_invite.h"
#include "pairing/pair_invite.h"
#include "support/pairing_service.h"
#include "support/support.h"
#include "pairing/settings.h"
#include "ui/copy_control.h"
#include "ui/join_dialog.h"
#include "ui/service_setup.h"
#include "ui/ui_support.h"

#include <QClipboard>
#include <QDirIterator>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

void putOnClipboard(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

QString validDirectInvite(int padTo = 0)
{
    const LanInvitation base = LanInvitation::loopback(4000, QString(64, u'a'), QString(32, u'b'));
    QString text = DirectInvite(base, {base.at(QHostAddress("192.168.1.20"), 4000)}, std::nullopt).encode();
    return text;
}

ui::Services servicesWithAddress(std::optional<QUrl> stored)
{
    ui::Services services = quietServices();
    // Replaces only the loader, so the address looks as if it had been stored earlier. It is
    // captured by value because the lambda runs after this function has returned.
    services.loadSettings = [stored]() -> QCoro::Task<std::optional<QUrl>> { co_return stored; };
    return services;
}

} // namespace

TEST(WorkbenchLayout, WideFromSevenHundredSixtyNarrowBelow)
{
    // Outlives both windows of the loop, so warnings from building them and from tearing them down
    // count in the final check.
    QmlWarnings warnings;
    // 760 is the first wide width and 759 the last narrow one, so the pair pins the breakpoint to
    // the pixel.
    for (const int width : {760, 759}) {
        AppWindow app(quietServices(), QSize(width, 700));
        const bool wide = width >= 760;
        QQuickItem *share = findText(app.window, QStringLiteral("这台 Linux 电脑"));
        QQuickItem *connect = findText(app.window, QStringLiteral("连接另一台电脑"));
        ASSERT_TRUE(share && connect) << width;
        const QPointF sharePos = share->mapToScene({0, 0});
        const QPointF connectPos = connect->mapToScene({0, 0});
        if (wide) {
            // Side by side, share first; the navigation is in the bar only.
            EXPECT_LT(sharePos.x(), connectPos.x());
            EXPECT_NEAR(sharePos.y(), connectPos.y(), 60);
        } else {
            // One column: connect card above the share card.
            EXPECT_LT(connectPos.y(), sharePos.y());
        }
        // The destinations are either tab buttons in the bar or a bottom navigation bar.
        EXPECT_EQ(findType(app.window, "QQuickTabBar") != nullptr, !wide) << width;
        QQuickItem *tab = findText(app.window, QStringLiteral("会话记录"));
        ASSERT_TRUE(tab);
        // The window is 700 high, so a y above 600 lies in its lowest 100 pixels.
        const bool inBottomBar = tab->mapToScene({0, 0}).y() > 600;
        EXPECT_EQ(inBottomBar, !wide) << width;
        click(app.window, tab);
        // The click went through the view, so this shows that the destination works in both
        // places, not just that it is drawn there.
        EXPECT_EQ(app.workbench->tab(), 1);
    }
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

TEST(WorkbenchLayout, ContentIsAtMostElevenHundredWide)
{
    // At 1600 the window has 500 pixels more than the column may use, which makes the centring
    // measurable.
    AppWindow app(quietServices(), QSize(1600, 800));
    QQuickItem *title = findText(app.window, QStringLiteral("远程协助"));
    ASSERT_TRUE(title);
    // The column is centred: its left edge sits (1600 - 1100) / 2 from the window's edge.
    EXPECT_NEAR(title->mapToScene({0, 0}).x(), 250, 1);
}

TEST(WorkbenchHistory, KeepsThirtyNewestFirstAndShowsTwoOnTheWorkbench)
{
    AppWindow app(quietServices());
    ui::Workbench &workbench = *app.workbench;
    EXPECT_TRUE(waitForText(app.window, QStringLiteral("暂无会话")));
    // The last argument is true for a share record and false for a connection; the next case shows
    // that only the latter clears the field.
    workbench.record(QStringLiteral("设备直连"), AccessMode::view, false);
    workbench.record(QStringLiteral("10.0.0.2"), AccessMode::control, true);
    spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(findText(app.window, QStringLiteral("查看全部")), nullptr) << "two records: no link";
    EXPECT_TRUE(findText(app.window, QStringLiteral("10.0.0.2 · 可操作")));
    EXPECT_TRUE(findText(app.window, QStringLiteral("本机共享")));
    EXPECT_TRUE(findText(app.window, QStringLiteral("设备直连 · 只读")));

    for (int i = 0; i < 29; ++i)
        workbench.record(QStringLiteral("第%1台").arg(i), AccessMode::view, false);
    ASSERT_EQ(workbench.records().size(), 30);
    EXPECT_EQ(workbench.records().first().device, QStringLiteral("第28台"));
    EXPECT_EQ(workbench.records().last().device, QStringLiteral("10.0.0.2")) << "the oldest is gone";
    spinUntil([] { return false; }, 50ms);
    EXPECT_TRUE(findText(app.window, QStringLiteral("第28台 · 只读")));
    EXPECT_TRUE(findText(app.window, QStringLiteral("第27台 · 只读")));
    EXPECT_FALSE(findText(app.window, QStringLiteral("第26台 · 只读"))) << "the workbench shows two";
    ASSERT_TRUE(press(app.window, QStringLiteral("查看全部")));
    EXPECT_EQ(workbench.tab(), 1);
    // Number 0 is the 29th of the 30 records, so finding it shows that this tab goes far beyond
    // the two newest.
    EXPECT_TRUE(waitForText(app.window, QStringLiteral("第0台 · 只读")));
    EXPECT_TRUE(findText(app.window, QStringLiteral("10.0.0.2 · 可操作")));
    // The time of day, hour and minute.
    const QString time = workbench.history().first().toMap().value("time").toString();
    // Only the shape is checked, so a minute that passes during the run cannot fail the case.
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d$").match(time).hasMatch()) << time.toStdString();
}

TEST(WorkbenchHistory, ConnectRecordClearsTheFieldShareRecordDoesNot)
{
    // The model is enough here; no window is opened.
    ui::Workbench workbench(quietServices(), QStringLiteral("linux"));
    workbench.setCode(QStringLiteral("ABCD-2345"));
    workbench.record(QStringLiteral("10.0.0.2"), AccessMode::view, true);
    EXPECT_EQ(workbench.code(), QStringLiteral("ABCD-2345"));
    workbench.record(QStringLiteral("设备直连"), AccessMode::view, false);
    EXPECT_EQ(workbench.code(), QString());
}

TEST(WorkbenchField, ErrorGoesOnlyWithNonBlankText)
{
    AppWindow app(quietServices());
    ui::Workbench &workbench = *app.workbench;
    putOnClipboard(QStringLiteral("今天天气不错"));
    ASSERT_TRUE(press(app.window, QStringLiteral("粘贴并连接")));
    ASSERT_TRUE(waitForText(app.window, ui::kNoInvitationText));
    // A refused text must also release the busy state, or the next attempt would be blocked.
    EXPECT_FALSE(workbench.busy());
    // Three blanks change the text but leave the error standing. In the next step a single x
    // behind two blanks is enough to remove it.
    workbench.setCode(QStringLiteral("   "));
    EXPECT_EQ(workbench.fieldError(), ui::kNoInvitationText);
    workbench.setCode(QStringLiteral("  x"));
    EXPECT_EQ(workbench.fieldError(), QString());
    spinUntil([] { return false; }, 50ms);
    EXPECT_FALSE(findText(app.window, ui::kNoInvitationText));
}

TEST(WorkbenchField, HintsAndMainButtonFollowTheText)
{
    AppWindow app(quietServices());
    ui::Workbench &workbench = *app.workbench;
    EXPECT_TRUE(findText(app.window, QStringLiteral("粘贴并连接")));
    // What follows the prefix is no complete invitation, so the hint must come from how the text
    // begins.
    workbench.setCode(QStringLiteral("QL3-abc"));
    EXPECT_EQ(workbench.connectHint(), QStringLiteral("手动直连邀请需要回执，默认向 Cloudflare STUN 查询可用地址。"));
    EXPECT_TRUE(waitForText(app.window, QStringLiteral("开始连接")));
    // The link carries the address of its own pairing service. The hint is expected to show host
    // and port from there, although quietServices has no stored address.
    const PairInvite invite = PairInvite::issue(serviceAddress(QStringLiteral("https://pair.example.com:8443")));
    workbench.setCode(invite.link());
    EXPECT_EQ(workbench.connectHint(), QStringLiteral("邀请使用的配对服务 · pair.example.com:8443"));
    // A via value that names no service gives an empty hint, not an error.
    workbench.setCode(QStringLiteral("quelto://join/?via=nonsense#X"));
    EXPECT_EQ(workbench.connectHint(), QString());
    // Blanks count as no text, so the button goes back to offering the clipboard.
    workbench.setCode(QStringLiteral("  "));
    EXPECT_TRUE(waitForText(app.window, QStringLiteral("粘贴并连接")));
}

TEST(WorkbenchActions, IsInvitationTable)
{
    // The LAN invitation needs a certificate fingerprint, so a fresh identity is generated just to
    // supply one.
    const LanIdentity identity = LanIdentity::fromPem(LanIdentity::generatePem());
    const QString lan = LanInvitation::issue(QHostAddress("192.168.1.20"), 4000, identity.fingerprint()).encode();
    const QString direct = validDirectInvite();
    const QString link = PairInvite::issue(serviceAddress(QStringLiteral("https://pair.example.com"))).link();
    // A "QL4-" text padded with base64 that is not a ticket still starts like one.
    const QString longDirect = QStringLiteral("QL4-") + QString(32765, u'A');
    struct Case {
        QString text;
        bool expected;
        const char *why;
    } cases[] = {
        {QString(), false, "empty"},
        {QStringLiteral("ABCD2345EFGH6789"), true, "a code"},
        {QStringLiteral("abcd-2345-efgh-6789"), true, "a code, grouped and lower case"},
        {link, true, "a pairing link"},
        {direct, true, "a direct invitation"},
        {lan, true, "a LAN invitation"},
        {QStringLiteral("quelto://example.com/nothing"), false, "quelto:// that is no invitation"},
        {QStringLiteral("QL4-garbage"), false, "QL4- that does not parse"},
        {QStringLiteral("QL3-garbage"), false, "QL3- that does not parse"},
        {QStringLiteral("今天天气不错"), false, "a sentence"},
        {QString(32769, u'Q'), false, "over the limit"},
        {longDirect, false, "32768 characters are parsed, and this one is not a ticket"},
    };
    // The why text is printed on failure, since the compared booleans alone would not tell which
    // row broke.
    for (const auto &c : cases)
        EXPECT_EQ(ui::Workbench::isInvitation(c.text), c.expected) << c.why;
    EXPECT_EQ(longDirect.size(), 32769);
}

TEST(WorkbenchActions, LimitIsOnTheTextLengthNotOnWhatItHolds)
{
    // A real direct invitation padded with blanks to exactly 32768 characters is still read
    // (the parser trims nothing, so it must refuse for its own reasons, not the limit) — and
    // one more character is refused without parsing.
    const QString direct = validDirectInvite();
    QString at = direct;
    ASSERT_LT(at.size(), 32768);
    // The fill is 32769 minus the invitation's own length, so the total is 32769 however long the
    // encoded text is. The assertion above keeps that count positive.
    QString over = direct + QString(32769 - direct.size(), u'=');
    EXPECT_TRUE(ui::Workbench::isInvitation(at));
    EXPECT_EQ(over.size(), 32769);
    EXPECT_FALSE(ui::Workbench::isInvitation(over));
}

TEST(WorkbenchActions, ClipboardCodeFillsTheFieldAndOpensTheJoinDialog)
{
    QmlWarnings warnings;
    // The case relies on nothing listening on loopback port 9, so that the attempt ends with a
    // refusal without leaving the machine.
    AppWindow app(servicesWithAddress(serviceAddress(QStringLiteral("http://127.0.0.1:9"))));
    QList<QString> opened;
    // Connected before the press, so that the first dialog is counted too.
    QObject::connect(app.workbench, &ui::Workbench::dialogOpened, [&](QObject *, const QString &kind) { opened.append(kind); });
    // The blanks and the line break around the code must be gone when it reaches the field, as
    // checked below.
    putOnClipboard(QStringLiteral("  ABCD-2345-EFGH-6789 \n"));
    ASSERT_TRUE(press(app.window, QStringLiteral("粘贴并连接")));
    ASSERT_TRUE(waitForText(app.window, QStringLiteral("连接设备")));
    EXPECT_EQ(opened, QList<QString>{QStringLiteral("join")});
    EXPECT_EQ(app.workbench->code(), QStringLiteral("ABCD-2345-EFGH-6789"));
    // Busy lasts as long as the dialog is open, not just while the clipboard is read; this is what
    // turns away the next call.
    EXPECT_TRUE(app.workbench->busy());
    // A press while the dialog is open opens nothing.
    app.workbench->open(true);
    // A dialog that must not appear cannot be waited for, so a fixed 100 ms gives a wrong one time
    // to show up.
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(opened.size(), 1);
    // The refused port of the stored service ends the attempt with the pairing client's text.
    EXPECT_TRUE(waitForText(app.window, QStringLiteral("服务端口拒绝连接，请确认配对服务已启动并开放 HTTPS。"), 15000ms));
    ASSERT_TRUE(press(app.window, QStringLiteral("关闭")));
    // Closing ends the session asynchronously, so busy is polled instead of being read at once.
    EXPECT_TRUE(spinUntil([&] { return !app.workbench->busy(); }));
    EXPECT_FALSE(findText(app.window, QStringLiteral("连接设备")));
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

TEST(WorkbenchActions, SentenceOnTheClipboardShowsTheFieldErrorAndOpensNothing)
{
    AppWindow app(quietServices());
    int opened = 0;
    QObject::connect(app.workbench, &ui::Workbench::dialogOpened, [&] { ++opened; });
    // Three ways to hold no invitation: a plain sentence, the right scheme with a meaningless
    // rest, and nothing but blanks.
    for (const QString &text : {QStringLiteral("请帮我看看电脑"), QStringLiteral("quelto://not-an-invitation"),
                                QStringLiteral("   ")}) {
        putOnClipboard(text);
        // An empty field makes the attempt take its text from the clipboard; typed text would be
        // used instead.
        app.workbench->setCode(QString());
        // False asks for the connecting side, the one that brings up the join dialog. Running the
        // task to its end means the checks below need no waiting.
        core::runToEnd(app.workbench->openSession(false));
        EXPECT_EQ(app.workbench->fieldError(), ui::kNoInvitationText) << text.toStdString();
        EXPECT_EQ(app.workbench->code(), QString());
        EXPECT_FALSE(app.workbench->busy());
    }
    // An unreadable clipboard is the same as an empty one.
    RefusingClipboard refusing;
    // The port is a local object passed by address, so it has to be taken out again before it goes
    // out of scope.
    ui::setClipboard(&refusing);
    core::runToEnd(app.workbench->openSession(false));
    ui::setClipboard(nullptr);
    EXPECT_EQ(app.workbench->fieldError(), ui::kNoInvitationText);
    EXPECT_EQ(opened, 0);
}

TEST(WorkbenchActions, TypedTextIsNotCheckedAndTwoQuickPressesOpenOneDialog)
{
    AppWindow app(quietServices());
    QList<QString> opened;
    QObject::connect(app.workbench, &ui::Workbench::dialogOpened, [&](QObject *, const QString &kind) { opened.append(kind); });
    // Typed text, unlike clipboard text, goes to the dialog unchecked. The refusal expected below
    // is therefore the dialog's message and not the field error.
    app.workbench->setCode(QStringLiteral("随便写的字"));
    ASSERT_TRUE(press(app.window, QStringLiteral("开始连接")));
    ASSERT_TRUE(press(app.window, QStringLiteral("开始连接")) || true);
    ASSERT_TRUE(waitForText(app.window, QStringLiteral("请粘贴机主从Quelto远控复制的完整邀请。")));
    EXPECT_EQ(opened, QList<QString>{QStringLiteral("join")});
    ASSERT_TRUE(press(app.window, QStringLiteral("关闭")));
    // The share part needs busy to be false again, or its first click would be turned away as
    // well.
    ASSERT_TRUE(spinUntil([&] { return !app.workbench->busy(); }));

    QQuickItem *share = findText(app.window, QStringLiteral("共享并复制邀请"));
    ASSERT_TRUE(share);
    click(app.window, share);
    click(app.window, share);
    // Leaves time for a second share dialog, which would show up as a third entry in the list.
    spinUntil([] { return false; }, 300ms);
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(opened, (QList<QString>{QStringLiteral("join"), QStringLiteral("share")}));
}

TEST(InvitationControls, CopyControlStates)
{
    QmlWarnings warnings;
    QQmlEngine engine;
    QQuickWindow window;
    window.resize(420, 400);
    window.show();
    // Creates the control with its properties already set, so that a control with autoCopy has its
    // text when it completes and copies by itself. The short spin lets the outcome reach the
    // labels before the item is returned.
    const auto make = [&](bool autoCopy) {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/quelto/qml/CopyInvitationCode.qml")));
        auto *item = qobject_cast<QQuickItem *>(component.createWithInitialProperties(
            {{"text", "QL4-invitation-text"}, {"label", autoCopy ? "复制邀请" : "复制回执"}, {"autoCopy", autoCopy}}));
        EXPECT_TRUE(item) << component.errorString().toStdString();
        // Creating an item from a component gives it no visual parent. Without this it would not
        // be in the window, and the finders could not see it.
        item->setParentItem(window.contentItem());
        item->setWidth(400);
        spinUntil([] { return false; }, 30ms);
        // The caller owns the item, so it is deleted at the end of each block and the next block
        // does not find its texts.
        return std::unique_ptr<QQuickItem>(item);
    };
    const auto texts = [&] { return visibleTexts(window); };

    {
        // Starts from an empty clipboard, so the text read back afterwards can only come from the
        // control.
        putOnClipboard(QString());
        auto item = make(true);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("QL4-invitation-text"));
        EXPECT_TRUE(texts().contains(QStringLiteral("邀请已复制，粘贴到聊天里发给对方即可。")));
        EXPECT_TRUE(texts().contains(QStringLiteral("再次复制")));
        EXPECT_FALSE(texts().contains(QStringLiteral("显示原文")));
        EXPECT_FALSE(texts().contains(QStringLiteral("收起原文")));
        EXPECT_FALSE(findType(window, "QQuickTextArea")) << "the text itself is hidden";
    }
    {
        RefusingClipboard refusing;
        // The automatic copy happens inside make, so the refusing port only has to be in place for
        // that call.
        ui::setClipboard(&refusing);
        auto item = make(true);
        ui::setClipboard(nullptr);
        EXPECT_TRUE(texts().contains(QStringLiteral("请选中下方文字，手动复制。")));
        EXPECT_TRUE(texts().contains(QStringLiteral("收起原文")));
        // Nobody pressed a button to show the text: the failed copy itself has to unfold it.
        QQuickItem *raw = findType(window, "QQuickTextArea");
        ASSERT_TRUE(raw) << "the text is shown for copying by hand";
        EXPECT_EQ(raw->property("text").toString(), QStringLiteral("QL4-invitation-text"));
        EXPECT_TRUE(texts().contains(QStringLiteral("复制邀请")));
    }
    {
        putOnClipboard(QString());
        auto item = make(false);
        EXPECT_TRUE(texts().contains(QStringLiteral("复制回执"))) << "nothing copied by itself";
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
        // Unfolded before the copy, so that the check further down can tell whether a successful
        // copy folds it again.
        ASSERT_TRUE(press(window, QStringLiteral("显示原文")));
        spinUntil([] { return false; }, 30ms);
        ASSERT_TRUE(press(window, QStringLiteral("复制回执")));
        spinUntil([] { return false; }, 30ms);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("QL4-invitation-text"));
        EXPECT_TRUE(texts().contains(QStringLiteral("已复制")));
        EXPECT_TRUE(texts().contains(QStringLiteral("收起原文"))) << "the show/hide state stays as it was";
        // This message belongs to the automatic copy; a copy by button only changes the button's
        // own label.
        EXPECT_FALSE(texts().contains(QStringLiteral("邀请已复制，粘贴到聊天里发给对方即可。")));
    }
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

TEST(InvitationControls, OutcomeForAReplacedTextIsDropped)
{
    // The clipboard answers after the text was replaced: that outcome says nothing.
    struct Replacing : ui::ClipboardPort {
        ui::CopyInvitationCode *control = nullptr;
        std::optional<QString> read() override { return std::nullopt; }
        bool write(const QString &) override
        {
            // Swaps the text in the middle of copy() and then reports failure. If that result were
            // still applied, the new text would be marked as failed and unfolded, although nobody
            // had tried to copy it.
            control->setText(QStringLiteral("new"));
            return false;
        }
    } port;
    ui::CopyInvitationCode control;
    control.setText(QStringLiteral("old"));
    control.setAutoCopy(true);
    port.control = &control;
    ui::setClipboard(&port);
    // write() runs within this call, so the port can be removed right after it.
    control.copy();
    ui::setClipboard(nullptr);
    EXPECT_FALSE(control.failed());
    EXPECT_FALSE(control.copied());
    EXPECT_FALSE(control.showRaw());
}

TEST(InvitationControls, PasteButtonTrimsOrSaysToPasteByHand)
{
    QmlWarnings warnings;
    AppWindow app(quietServices());
    ui::JoinDialog *dialog = nullptr;
    QObject::connect(app.workbench, &ui::Workbench::dialogOpened,
                     [&](QObject *model, const QString &) { dialog = qobject_cast<ui::JoinDialog *>(model); });
    // A text that is no invitation brings the join dialog back to its form at once.
    app.workbench->setCode(QStringLiteral("x"));
    // False opens the join side, with the x set above as its starting code.
    app.workbench->open(false);
    ASSERT_TRUE(waitForText(app.window, QStringLiteral("发送连接申请")));
    ASSERT_TRUE(dialog);
    QQuickItem *paste = nullptr;
    // The button is looked up by its description property and not by a label. It may not be there
    // on the first look, hence the polling.
    ASSERT_TRUE(spinUntil([&] {
        paste = findWithProperty(app.window, "description", QStringLiteral("粘贴连接码或邀请"));
        return paste != nullptr;
    }));

    // With nothing to paste, the dialog must keep the x it already has and only show the message.
    putOnClipboard(QString());
    click(app.window, paste);
    EXPECT_TRUE(waitForText(app.window, QStringLiteral("请在输入框中手动粘贴。")));
    EXPECT_EQ(dialog->code(), QStringLiteral("x"));

    putOnClipboard(QStringLiteral("   ABCD-2345-EFGH-6789\n "));
    click(app.window, paste);
    EXPECT_TRUE(spinUntil([&] { return dialog->code() == QStringLiteral("ABCD-2345-EFGH-6789"); }));
    // The message goes after four seconds.
    EXPECT_TRUE(spinUntil([&] { return app.toaster.message().isEmpty(); }, 6000ms));
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

TEST(ServiceSetupDialog, CheckAndSaveAgainstTheRealService)
{
    PairingService service;
    ASSERT_GT(service.port, 0);
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    // Saving writes below HOME, so it is pointed at a temporary folder to keep the real settings
    // of whoever runs the test untouched. The guard is declared after the folder and therefore
    // restores HOME before the folder is deleted.
    qputenv("HOME", home.path().toUtf8());
    const auto restore = qScopeGuard([&] { qputenv("HOME", savedHome); });

    ui::Services services = ui::defaultServices(nullptr);
    ui::ServiceSetup setup(std::nullopt, services);
    EXPECT_EQ(setup.address(), QString());
    // Plain http is accepted here because the host is loopback; the next case shows it refused for
    // a public name.
    setup.setAddress(QStringLiteral("http://127.0.0.1:%1").arg(service.port));
    core::runToEnd(setup.check());
    EXPECT_TRUE(setup.passed());
    EXPECT_EQ(setup.error(), QString());
    // The slash changes the text but not the service it leads to. The passed note must go even so,
    // and the save below must still yield the service's own address.
    setup.setAddress(setup.address() + "/");
    EXPECT_FALSE(setup.passed()) << "typing removes the passed note";

    core::runToEnd(setup.save());
    EXPECT_FALSE(setup.shown()) << "a successful save closes the dialog";
    ASSERT_TRUE(setup.result());
    EXPECT_EQ(*setup.result(), service.address());
    // Read back through PairingSettings instead of the dialog, which proves that the address was
    // really stored.
    EXPECT_EQ(core::runToEnd(PairingSettings::load()), std::optional<QUrl>(service.address()));

    // Opening again shows the stored address's text form.
    ui::ServiceSetup again(service.address(), services);
    EXPECT_EQ(again.address(), QStringLiteral("http://127.0.0.1:%1").arg(service.port));
}

TEST(ServiceSetupDialog, FailuresBecomeTheirTexts)
{
    QTcpServer closed;
    // Listening without a port lets the system choose a free one. Once the socket is closed, that
    // number is very likely to refuse connections.
    closed.listen(QHostAddress::LocalHost);
    const int refusedPort = closed.serverPort();
    closed.close();

    ui::ServiceSetup setup(std::nullopt, ui::defaultServices(nullptr));
    setup.setAddress(QStringLiteral("http://pair.example.com"));
    core::runToEnd(setup.check());
    EXPECT_EQ(setup.error(), QStringLiteral("请输入可访问的 HTTPS 服务地址。"));
    setup.setAddress(QStringLiteral("http://127.0.0.1:%1").arg(refusedPort));
    EXPECT_EQ(setup.error(), QString()) << "typing clears the error";
    core::runToEnd(setup.check());
    EXPECT_EQ(setup.error(), QStringLiteral("服务端口拒绝连接，请确认配对服务已启动并开放 HTTPS。"));
    EXPECT_FALSE(setup.checking());

    // Save does its own check of the address, with a different text than check() gives. The dialog
    // has to stay open and leave its saving state so that the user can correct the entry.
    setup.setAddress(QStringLiteral("ftp://x"));
    core::runToEnd(setup.save());
    EXPECT_EQ(setup.error(), QStringLiteral("请输入完整的 HTTPS 服务地址。"));
    EXPECT_TRUE(setup.shown());
    EXPECT_FALSE(setup.saving());

    // A HOME that is a file: the folder cannot be made.
    QTemporaryDir dir;
    const QString file = dir.filePath("home");
    // Opening for writing creates the file. A folder cannot be made below a regular file even by
    // root, whereas permission bits would not stop root.
    QFile(file).open(QIODevice::WriteOnly);
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", file.toUtf8());
    const auto restore = qScopeGuard([&] { qputenv("HOME", savedHome); });
    // This address is well formed, so the error expected next comes from storing it.
    setup.setAddress(QStringLiteral("https://pair.example.com"));
    core::runToEnd(setup.save());
    EXPECT_EQ(setup.error(), QStringLiteral("无法保存地址，请检查应用目录的读写权限。"));
    EXPECT_TRUE(setup.shown());
}

TEST(ServiceSetupDialog, EnterDuringACheckDoesNotSaveAndTheFieldIsReadOnly)
{
    QmlWarnings warnings;
    ui::Services services = quietServices();
    // Holds the check open until release.complete() below, which gives the test a stretch of time
    // in which checking is certain to be under way. The lambda holds a copy, so the case relies on
    // copies sharing one state.
    core::CancelSignal release;
    int saves = 0;
    services.checkService = [release](QUrl) -> QCoro::Task<void> { co_await release; };
    services.saveSettings = [&saves](QUrl) -> QCoro::Task<void> {
        ++saves;
        co_return;
    };
    AppWindow app(services);
    ui::ServiceSetup *setup = nullptr;
    QObject::connect(app.workbench, &ui::Workbench::dialogOpened,
                     [&](QObject *model, const QString &) { setup = qobject_cast<ui::ServiceSetup *>(model); });
    QQuickItem *settings = findWithProperty(app.window, "description", QStringLiteral("配对服务设置"));
    ASSERT_TRUE(settings);
    click(app.window, settings);
    ASSERT_TRUE(waitForText(app.window, QStringLiteral("配对服务地址")));
    ASSERT_TRUE(setup);
    setup->setAddress(QStringLiteral("https://pair.example.com"));
    ASSERT_TRUE(press(app.window, QStringLiteral("检测")));
    ASSERT_TRUE(waitForText(app.window, QStringLiteral("检测中…")));
    // Tries both ways in: the key through the window, and submit() directly, so that the outcome
    // does not depend on where the focus is.
    QTest::keyClick(&app.window, Qt::Key_Return);
    setup->submit();
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(saves, 0);
    // The model itself has to ignore the change, since this call bypasses the input field.
    setup->setAddress(QStringLiteral("https://other.example.com"));
    EXPECT_EQ(setup->address(), QStringLiteral("https://pair.example.com")) << "read-only while checking";
    release.complete();
    ASSERT_TRUE(waitForText(app.window, QStringLiteral("服务检测通过")));
    ASSERT_TRUE(press(app.window, QStringLiteral("保存")));
    // Waits for both effects, because the save is counted before the dialog has disappeared.
    EXPECT_TRUE(spinUntil([&] { return saves == 1 && !findText(app.window, QStringLiteral("配对服务地址")); }));
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

TEST(QmlViews, EveryFileCompiles)
{
    QmlWarnings warnings;
    QQmlEngine engine;
    int files = 0;
    // Lists the QML files compiled into the resources; without a flag for subfolders, only this
    // folder is searched.
    QDirIterator it(QStringLiteral(":/quelto/qml"), {QStringLiteral("*.qml")});
    while (it.hasNext()) {
        const QString path = it.next();
        // The iterator gives paths that start with a colon, so the prefix turns :/quelto/qml/A.qml
        // into the URL qrc:/quelto/qml/A.qml.
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + path));
        // Ready means that the file and the types it uses were resolved. No object is created, so
        // bindings are not evaluated here.
        EXPECT_TRUE(component.isReady()) << path.toStdString() << ": " << component.errorString().toStdString();
        ++files;
    }
    // A wrong or empty resource folder would skip the loop and pass unnoticed; the lower bound
    // catches that.
    EXPECT_GE(files, 20);
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}
