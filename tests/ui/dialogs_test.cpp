#include "core/errors.h"
#include "guest/controller.h"
#include "host/host.h"
#include "lan/identity.h"
#include "p2p/direct_invite.h"
#include "runner/input_mapping.h"
#include "support/fake_desktop.h"
#include "support/fake_helper.h"
#include "support/pairing_service.h"
#include "support/support.h"
#include "ui/clipboard_typer.h"
#include "ui/desktop_view.h"
#include "ui/join_dialog.h"
#include "ui/share_dialog.h"
#include "ui/ui_support.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QQmlComponent>
#include <QTest>
#include <QThreadPool>
#include <QWheelEvent>
#include <cmath>
#include <csignal>
#include <turbojpeg.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

// A helper that makes an offer and then waits for its input to close.
const char *kOfferingHelper = R"(
sys.stdin.readline()
print(json.dumps({"kind": "description", "sdp": "v=0\r\noffer"}), flush=True)
sys.stdin.read()
)";

BridgeStarter helperAt(const QString &path)
{
    return [path] { return PeerBridge::start(path); };
}

// A host's services: its display is `desktop`, its helper makes an offer.
ui::Services offeringHost(const FakeHelper &helper, std::shared_ptr<DesktopSource> desktop)
{
    ui::Services services = quietServices(std::move(desktop));
    services.startBridge = helperAt(helper.path);
    return services;
}

// One side of a session: the application's window with its own workbench, catching the
// dialog models it opens.
struct Side {
    explicit Side(ui::Services services, QSize size = QSize(1016, 866)) : app(std::move(services), size)
    {
        QObject::connect(app.workbench, &ui::Workbench::dialogOpened, [this](QObject *model, const QString &) {
            share = qobject_cast<ui::ShareDialog *>(model);
            join = qobject_cast<ui::JoinDialog *>(model);
        });
    }
    bool shows(const QString &text, core::Millis limit = 10000ms) { return waitForText(app.window, text, limit); }
    bool press(const QString &text) { return testkit::press(app.window, text); }

    AppWindow app;
    QPointer<ui::ShareDialog> share;
    QPointer<ui::JoinDialog> join;
};

// The host shares, and the guest asks with the host's own loopback invitation typed into its
// field (access 0: to view, 1: for control); true once the host shows the request.
bool askThroughTheWorkbench(Side &host, Side &guest, int access)
{
    if (!host.press(QStringLiteral("共享并复制邀请")) || !host.shows(QStringLiteral("等待对方连接")))
        return false;
    guest.app.workbench->setAccessIndex(access);
    guest.app.workbench->setCode(host.share->host()->invitation().encode());
    return guest.press(QStringLiteral("开始连接"))
        && host.shows(access == 1 ? QStringLiteral("对方申请查看并操作") : QStringLiteral("对方申请查看屏幕"));
}

// The host's sharing indicator, while it is on screen.
QQuickWindow *shownIndicator()
{
    for (QWindow *window : QGuiApplication::topLevelWindows())
        if (window->title() == QStringLiteral("Quelto远控 · 共享中") && window->isVisible())
            return qobject_cast<QQuickWindow *>(window);
    return nullptr;
}

// The remote view's image box in window coordinates, once a frame is shown.
QRectF imageBoxOf(QQuickWindow &window, ui::DesktopView **view)
{
    *view = qobject_cast<ui::DesktopView *>(findType(window, "quelto::ui::DesktopView"));
    if (!*view || !(*view)->hasImage())
        return {};
    const QRectF box = (*view)->imageBox();
    return QRectF((*view)->mapToScene(box.topLeft()), box.size());
}

void typeText(QQuickWindow &window, int key, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QGuiApplication::sendEvent(&window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QGuiApplication::sendEvent(&window, &release);
}

// A loopback invitation to a port that takes connections and never answers.
QString silentInvitation(const BlackholePort &silent)
{
    const LanIdentity identity = LanIdentity::fromPem(LanIdentity::generatePem());
    return LanInvitation::issue(QHostAddress::LocalHost, silent.port(), identity.fingerprint()).encode();
}

} // namespace

TEST(LanSessionThroughTheDialogs, ControlGrantedFramesClicksAndKeys)
{
    QmlWarnings warnings;
    FakeHelper helper(kOfferingHelper);
    auto desktop = std::make_shared<FakeDesktop>(320, 240);
    Side host(offeringHost(helper, desktop));
    Side guest(quietServices());

    ASSERT_TRUE(host.press(QStringLiteral("共享并复制邀请")));
    ASSERT_TRUE(host.shows(QStringLiteral("正在准备邀请…"), 2000ms) || host.share);
    ASSERT_TRUE(host.shows(QStringLiteral("等待对方连接")));
    ASSERT_TRUE(host.share);
    EXPECT_TRUE(host.shows(QStringLiteral("邀请已复制，粘贴到聊天里发给对方即可。")));
    EXPECT_TRUE(host.shows(QStringLiteral("粘贴对方的回执"))) << "the invitation carries an offer";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), host.share->invitationText());
    EXPECT_TRUE(host.share->invitationText().startsWith("QL4-"));

    // The guest uses the host's own loopback invitation.
    QGuiApplication::clipboard()->setText(host.share->host()->invitation().encode());
    ASSERT_TRUE(guest.press(QStringLiteral("申请操作")));
    ASSERT_TRUE(guest.press(QStringLiteral("粘贴并连接")));
    ASSERT_TRUE(guest.shows(QStringLiteral("申请已送达，等待机主确认")));
    EXPECT_EQ(guest.join->code(), QString()) << "the dialog's field is emptied once the host has the request";

    ASSERT_TRUE(host.shows(QStringLiteral("对方申请查看并操作")));
    EXPECT_TRUE(host.shows(QStringLiteral("连接来自 127.0.0.1。请选择本次允许的权限。")));
    EXPECT_TRUE(host.shows(QStringLiteral("允许后，对方将看到整个主显示器。允许操作还可点击和输入，随时可以结束共享。")));
    EXPECT_TRUE(findText(host.app.window, QStringLiteral("允许只读")));
    QQuickItem *allow = findText(host.app.window, QStringLiteral("允许操作"));
    ASSERT_TRUE(allow);
    click(host.app.window, allow);
    click(host.app.window, allow);
    ASSERT_TRUE(host.shows(QStringLiteral("正在共享主屏幕 · 允许操作")));
    EXPECT_EQ(desktop->prepared, QList<AccessMode>{AccessMode::control}) << "approved once";
    // The indicator says it above every window, and takes no keyboard focus.
    ASSERT_TRUE(spinUntil([] { return shownIndicator() != nullptr; }));
    EXPECT_TRUE(waitForText(*shownIndicator(), QStringLiteral("对方正在操作你的电脑")));
    EXPECT_TRUE(shownIndicator()->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(shownIndicator()->flags() & Qt::WindowDoesNotAcceptFocus);
    // Both programs live in this one process, whose offscreen windows ignore that hint: the
    // guest's window is the active one again, as it is on the guest's own desktop.
    guest.app.window.requestActivate();
    ASSERT_TRUE(spinUntil([&] { return guest.app.window.isActive(); }));
    ASSERT_EQ(host.app.workbench->records().size(), 1);
    EXPECT_EQ(host.app.workbench->records()[0].device, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(host.app.workbench->records()[0].shared);

    ASSERT_TRUE(guest.shows(QStringLiteral("机主已允许操作")));
    ASSERT_TRUE(guest.shows(QStringLiteral("127.0.0.1 · 320 × 240")));
    ASSERT_EQ(guest.app.workbench->records().size(), 1);
    EXPECT_EQ(guest.app.workbench->records()[0].device, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(guest.app.workbench->records()[0].access, AccessMode::control);
    EXPECT_FALSE(guest.app.workbench->records()[0].shared);

    ui::DesktopView *view = nullptr;
    QRectF box;
    // The window is sized so that the box has whole-pixel corners and an even size, once the
    // view's opening animation is over.
    ASSERT_TRUE(spinUntil([&] {
        box = imageBoxOf(guest.app.window, &view);
        return !box.isEmpty() && box == QRectF(box.toRect());
    })) << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
    const QList<QPoint> taps{box.topLeft().toPoint(), box.bottomRight().toPoint(), box.center().toPoint()};
    for (const QPoint &tap : taps)
        QTest::mouseClick(&guest.app.window, Qt::LeftButton, Qt::NoModifier, tap);
    QTest::keyClick(&guest.app.window, Qt::Key_Return);
    QTest::keyClick(&guest.app.window, Qt::Key_Tab);
    typeText(guest.app.window, Qt::Key_unknown, QStringLiteral("中"));
    typeText(guest.app.window, Qt::Key_unknown, QStringLiteral("😀"));
    // Both ends speak the input extension: a tap is a press and a release of its button, and
    // key combinations go to the host.
    ASSERT_TRUE(guest.join->extendedInput());
    QTest::keyClick(&guest.app.window, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&guest.app.window, Qt::Key_Home, Qt::ShiftModifier);
    // A modifier on its own goes too (the launcher, the input method's switch).
    ASSERT_TRUE(guest.join->taps());
    QTest::keyClick(&guest.app.window, Qt::Key_Super_L);
    QTest::keyClick(&guest.app.window, Qt::Key_Shift);
    // Pointer motion between them comes and goes with timing: the rest is exact.
    const auto withoutMoves = [&] {
        QStringList commands;
        for (const QString &command : std::as_const(desktop->inputs))
            if (!command.startsWith("move "))
                commands << command;
        return commands;
    };
    // Each tap lands on the frame's pixel under the centre of the screen pixel tapped.
    const auto units = [&](QPoint p) {
        return QStringLiteral("%1 %2").arg(ui::toUnits(p.x() - box.x(), box.width(), 320))
            .arg(ui::toUnits(p.y() - box.y(), box.height(), 240));
    };
    const QString centre = units(box.center().toPoint());
    const QStringList expected{"down left 0 0", "up left 0 0", "down left 10000 10000", "up left 10000 10000",
                               "down left " + centre, "up left " + centre, "key enter", "key tab",
                               "char 4e2d", "char 1f600", "press ctrl+c", "press shift+home", "tap super",
                               "tap shift"};
    EXPECT_TRUE(spinUntil([&] { return withoutMoves().size() >= expected.size(); }));
    spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(withoutMoves().join(", ").toStdString(), expected.join(", ").toStdString());

    // A drag with the right button, released where it ended, and a wheel notch towards the user.
    desktop->inputs.clear();
    const QPoint from = box.center().toPoint(), to = from + QPoint(40, 30);
    QTest::mousePress(&guest.app.window, Qt::RightButton, Qt::NoModifier, from);
    QTest::mouseMove(&guest.app.window, to);
    QTest::mouseRelease(&guest.app.window, Qt::RightButton, Qt::NoModifier, to);
    QWheelEvent wheel(QPointF(to), QPointF(guest.app.window.mapToGlobal(to)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&guest.app.window, &wheel);
    const QStringList dragged{"down right " + units(from), "up right " + units(to), "scroll 0 1"};
    EXPECT_TRUE(spinUntil([&] { return withoutMoves().size() >= dragged.size(); }));
    EXPECT_EQ(withoutMoves().join(", "), dragged.join(", "));

    // With "发送快捷键" off, combinations stay the guest's own.
    desktop->inputs.clear();
    ASSERT_TRUE(guest.press(QStringLiteral("发送快捷键")));
    QTest::keyClick(&guest.app.window, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&guest.app.window, Qt::Key_Super_L);
    QTest::keyClick(&guest.app.window, Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !desktop->inputs.isEmpty(); }));
    spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(desktop->inputs, QStringList{"key escape"});

    // The clipboard's text typed on the host: line breaks as Enter, tabs as Tab.
    desktop->inputs.clear();
    QGuiApplication::clipboard()->setText(QStringLiteral("ab\r\n中\t!"));
    ASSERT_TRUE(guest.press(QStringLiteral("发送剪贴板文字")));
    const QStringList typed{"char 61", "char 62", "key enter", "char 4e2d", "key tab", "char 21"};
    EXPECT_TRUE(spinUntil([&] { return desktop->inputs.size() >= typed.size(); }));
    EXPECT_EQ(desktop->inputs, typed);
    EXPECT_FALSE(guest.join->typing());

    // The guest ends: both sides go back to where they started.
    ASSERT_TRUE(guest.press(QStringLiteral("结束连接")));
    EXPECT_TRUE(spinUntil([&] { return !guest.app.workbench->busy(); }));
    EXPECT_TRUE(guest.shows(QStringLiteral("远程协助")));
    ASSERT_TRUE(host.shows(QStringLiteral("邀请或会话已结束")));
    ASSERT_TRUE(host.press(QStringLiteral("关闭")));
    EXPECT_TRUE(spinUntil([&] { return !host.app.workbench->busy(); }));
    EXPECT_TRUE(host.shows(QStringLiteral("127.0.0.1 · 可操作")));
    EXPECT_TRUE(guest.shows(QStringLiteral("127.0.0.1 · 可操作")));
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

TEST(LanSessionThroughTheDialogs, ReadOnlyGrantTakesNoInputAndRefusalEndsTheRequest)
{
    FakeHelper helper(kOfferingHelper);
    auto desktop = std::make_shared<FakeDesktop>(320, 240);
    Side host(offeringHost(helper, desktop));
    Side guest(quietServices());

    // A control request granted read-only.
    ASSERT_TRUE(askThroughTheWorkbench(host, guest, 1));
    ASSERT_TRUE(host.press(QStringLiteral("允许只读")));
    ASSERT_TRUE(host.shows(QStringLiteral("正在共享主屏幕 · 只读")));
    ASSERT_TRUE(guest.shows(QStringLiteral("机主已允许查看")));
    ui::DesktopView *view = nullptr;
    QRectF box;
    ASSERT_TRUE(spinUntil([&] { return !(box = imageBoxOf(guest.app.window, &view)).isEmpty(); }));
    EXPECT_FALSE(view->interactive());
    QTest::mouseClick(&guest.app.window, Qt::LeftButton, Qt::NoModifier, box.center().toPoint());
    QTest::keyClick(&guest.app.window, Qt::Key_Return);
    QTest::keyClick(&guest.app.window, Qt::Key_A);
    spinUntil([] { return false; }, 500ms);
    EXPECT_TRUE(desktop->inputs.isEmpty());
    EXPECT_EQ(guest.app.workbench->records().value(0).access, AccessMode::view);
    // The host ends the sharing from its indicator, wherever the main window is.
    ASSERT_TRUE(spinUntil([] { return shownIndicator() != nullptr; }));
    EXPECT_TRUE(waitForText(*shownIndicator(), QStringLiteral("对方正在查看你的屏幕")));
    ASSERT_TRUE(testkit::press(*shownIndicator(), QStringLiteral("停止共享")));
    EXPECT_TRUE(spinUntil([&] { return !host.app.workbench->busy(); }));
    EXPECT_TRUE(spinUntil([] { return shownIndicator() == nullptr; })) << "gone with the sharing";
    ASSERT_TRUE(guest.shows(QStringLiteral("会话已结束")));
    EXPECT_EQ(guest.join->sessionState(), SessionState::ended);
    ASSERT_TRUE(guest.press(QStringLiteral("关闭")));
    EXPECT_TRUE(spinUntil([&] { return !guest.app.workbench->busy(); }));

    // A view request: only read-only and refuse; refusing ends the request.
    ASSERT_TRUE(askThroughTheWorkbench(host, guest, 0));
    EXPECT_FALSE(findText(host.app.window, QStringLiteral("允许操作")));
    ASSERT_TRUE(host.press(QStringLiteral("拒绝")));
    ASSERT_TRUE(host.shows(QStringLiteral("邀请或会话已结束")));
    ASSERT_TRUE(guest.shows(QStringLiteral("会话已结束")));
    EXPECT_TRUE(guest.shows(QStringLiteral("申请已送达，但在授权前关闭了。请与机主确认后创建新邀请。")));
    EXPECT_TRUE(findText(guest.app.window, QStringLiteral("关闭")));
    EXPECT_EQ(host.app.workbench->records().size(), 1) << "a refusal adds no record";
    // The refused invitation can never work again: it leaves the field.
    ASSERT_TRUE(guest.press(QStringLiteral("关闭")));
    EXPECT_TRUE(spinUntil([&] { return !guest.app.workbench->busy(); }));
    EXPECT_EQ(guest.app.workbench->code(), QString());
    EXPECT_TRUE(guest.shows(QStringLiteral("粘贴并连接")));
}

// The host person ends the sharing while the guest holds several buttons: the display lets go
// of every one of them, and nothing of the session runs on after the dialog and its host are
// gone (the channel answers input a turn later, as the runner's does).
TEST(LanSessionThroughTheDialogs, EndingTheSharingWhileTheGuestHoldsButtonsReleasesThemAll)
{
    FakeHelper helper(kOfferingHelper);
    for (const QStringList &buttons : {QStringList{"left", "right"}, QStringList{"left", "middle", "right"}}) {
        SCOPED_TRACE(buttons.join('+').toStdString());
        auto desktop = std::make_shared<FakeDesktop>(320, 240);
        desktop->inputAnswersLater = true;
        {
            Side host(offeringHost(helper, desktop));
            ASSERT_TRUE(host.press(QStringLiteral("共享并复制邀请")));
            ASSERT_TRUE(host.shows(QStringLiteral("等待对方连接")));
            auto guest = core::runToEnd(LanController::connect(host.share->host()->invitation(), AccessMode::control, {}));
            int frames = 0;
            guest->onFrame = [&](const DesktopFrame &) { ++frames; };
            auto states = core::spawn([](LanController *controller) -> QCoro::Task<void> {
                try {
                    while (co_await controller->nextState()) {
                    }
                } catch (...) {
                }
            }(guest.get()));
            ASSERT_TRUE(host.shows(QStringLiteral("对方申请查看并操作")));
            ASSERT_TRUE(host.press(QStringLiteral("允许操作")));
            ASSERT_TRUE(spinUntil([&] { return frames > 0; }));
            ASSERT_TRUE(guest->extendedInput());
            for (const QString &button : buttons)
                guest->sendInput(DesktopInput::parse("down " + button + " 5000 5000", true));
            ASSERT_TRUE(spinUntil([&] { return desktop->pressed.size() == size_t(buttons.size()); }));

            QPointer<LanHost> lanHost(host.share->host());
            ASSERT_TRUE(host.press(QStringLiteral("结束共享")));
            // The dialog goes with deleteLater, and its host after it, as the program's own event
            // loop deletes them.
            ASSERT_TRUE(spinUntil([&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return !host.app.workbench->busy() && !host.share && !lanHost;
            }));
            spinUntil([] { return false; }, 300ms);
            EXPECT_TRUE(spinUntil([&] { return states.isCompleted(); }));
        }
        EXPECT_TRUE(desktop->pressed.empty());
        QStringList released = desktop->released;
        released.sort();
        EXPECT_EQ(released, buttons);
        EXPECT_EQ(desktop->endings, 1);
        EXPECT_EQ(desktop->inputsAfterEnd, 0);
    }
}

// A person spins the wheel fast, holds a key down, and has the clipboard typed while moving the
// pointer and scrolling: the host, which ends a session at its 61st command within a second, never
// sees more than 60 in any second; the session stays up, and every notch, key and character
// arrives in order.
TEST(LanSessionThroughTheDialogs, AFastWheelHeldKeysAndTypingStayWithinTheHostsLimit)
{
    FakeHelper helper(kOfferingHelper);
    auto desktop = std::make_shared<FakeDesktop>(320, 240);
    Side host(offeringHost(helper, desktop));
    Side guest(quietServices());
    ASSERT_TRUE(askThroughTheWorkbench(host, guest, 1));
    ASSERT_TRUE(host.press(QStringLiteral("允许操作")));
    ASSERT_TRUE(guest.shows(QStringLiteral("机主已允许操作")));
    guest.app.window.requestActivate();
    ui::DesktopView *view = nullptr;
    QRectF box;
    ASSERT_TRUE(spinUntil([&] { return !(box = imageBoxOf(guest.app.window, &view)).isEmpty(); }));
    ASSERT_TRUE(guest.join->extendedInput());
    const QPoint centre = box.center().toPoint();
    QTest::mouseClick(&guest.app.window, Qt::LeftButton, Qt::NoModifier, centre);
    ASSERT_TRUE(spinUntil([&] { return desktop->inputs.size() >= 2; }));

    // Runs `event` every `everyMs` for `length`, as a person's device delivers them; how many ran.
    const auto during = [](core::Millis length, int everyMs, const std::function<void(int)> &event) {
        QElapsedTimer clock;
        clock.start();
        int count = 0;
        while (clock.elapsed() < length.count()) {
            event(count++);
            core::spin(core::Millis(everyMs));
        }
        return count;
    };
    const auto wheel = [&](QPoint at) {
        QWheelEvent event(QPointF(at), QPointF(guest.app.window.mapToGlobal(at)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&guest.app.window, &event);
    };
    // A wheel spun at a hundred events a second.
    int notches = during(3000ms, 10, [&](int) { wheel(centre); });
    // Shift+Right held down: the keyboard repeats it.
    const int repeats = during(3000ms, 30, [&](int) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::ShiftModifier, QString(), true);
        QGuiApplication::sendEvent(&guest.app.window, &press);
    });
    // The clipboard typed while the pointer hovers and the wheel turns.
    const QString text = QStringLiteral("The quick brown fox jumps over the lazy dog, 0123456789!");
    QGuiApplication::clipboard()->setText(text);
    ASSERT_TRUE(guest.press(QStringLiteral("发送剪贴板文字")));
    QElapsedTimer typing;
    typing.start();
    while (guest.join->typing() && typing.elapsed() < 30000) {
        during(200ms, 10, [&](int i) {
            const QPoint at = centre + QPoint(i % 2 ? 7 : -7, i % 3);
            QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(guest.app.window.mapToGlobal(at)), Qt::NoButton,
                             Qt::NoButton, Qt::NoModifier);
            QGuiApplication::sendEvent(&guest.app.window, &move);
            wheel(at);
            ++notches;
        });
    }
    EXPECT_FALSE(guest.join->typing());

    const auto arrived = [&](const QString &prefix) {
        QStringList found;
        for (const QString &command : std::as_const(desktop->inputs))
            if (command.startsWith(prefix))
                found.append(command);
        return found;
    };
    const auto notchesArrived = [&] {
        int sum = 0;
        for (const QString &command : arrived("scroll "))
            sum += command.split(' ')[2].toInt();
        return sum;
    };
    EXPECT_TRUE(spinUntil([&] { return notchesArrived() == notches && arrived("char ").size() == text.size(); }, 15000ms))
        << notchesArrived() << " of " << notches << " notches";
    EXPECT_EQ(arrived("press shift+right").size(), repeats);
    QStringList typed;
    for (const QChar c : text)
        typed.append(QStringLiteral("char %1").arg(c.unicode(), 0, 16));
    EXPECT_EQ(arrived("char "), typed);
    EXPECT_FALSE(arrived("move ").isEmpty()) << "the pointer hovered";

    // The host's own clock: the most commands that arrived within any one second.
    EXPECT_LE(mostWithin(desktop->inputTimes, 1000), 60);
    EXPECT_EQ(host.share->host()->state(), SessionState::controlling);
    EXPECT_EQ(guest.join->sessionState(), SessionState::controlling);
    ASSERT_TRUE(guest.press(QStringLiteral("结束连接")));
    EXPECT_TRUE(spinUntil([&] { return !guest.app.workbench->busy(); }));
}

TEST(LanSessionThroughTheDialogs, AnInvitationThatNeverReachedItsHostStaysInTheField)
{
    BlackholePort silent;
    const QString text = silentInvitation(silent);
    ui::Services services = quietServices();
    services.timings.session.connectLimit = 1000ms;
    Side guest(services);
    guest.app.workbench->setCode(text);
    ASSERT_TRUE(guest.press(QStringLiteral("开始连接")));
    ASSERT_TRUE(guest.shows(QStringLiteral("无法连接本机测试地址。请让机主用新版重新共享并发送邀请。")));
    ASSERT_TRUE(guest.press(QStringLiteral("关闭")));
    EXPECT_TRUE(spinUntil([&] { return !guest.app.workbench->busy(); }));
    EXPECT_EQ(guest.app.workbench->code(), text) << "the host never saw it: it may still work";
}

TEST(ShareDialogFailures, RefusedUpgradeShowsItsMessageAndRetry)
{
    RecordingServer refusing;
    ui::Services services = quietServices(std::make_shared<FakeDesktop>());
    const QUrl address = refusing.address();
    services.loadSettings = [address]() -> QCoro::Task<std::optional<QUrl>> { co_return address; };
    Side host(services);
    ASSERT_TRUE(host.press(QStringLiteral("共享并复制邀请")));
    ASSERT_TRUE(host.shows(QStringLiteral("服务未接受 WebSocket 连接，请确认地址指向Quelto配对服务并允许 WebSocket 升级。")));
    EXPECT_TRUE(findText(host.app.window, QStringLiteral("重试")));
    EXPECT_TRUE(findText(host.app.window, QStringLiteral("关闭")));
    EXPECT_EQ(host.share->host(), nullptr);
}

TEST(ShareDialogFailures, UnreachableServiceFallsBackSilentlyNothingAtAllFailsWithItsText)
{
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    const QUrl address = serviceAddress(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    FakeHelper helper(kOfferingHelper);
    ui::Services services = quietServices(std::make_shared<FakeDesktop>());
    services.loadSettings = [address]() -> QCoro::Task<std::optional<QUrl>> { co_return address; };
    services.startBridge = helperAt(helper.path);
    {
        ui::ShareDialog dialog(services, {});
        ASSERT_TRUE(spinUntil([&] { return dialog.screen() == QStringLiteral("direct"); }));
        EXPECT_EQ(dialog.error(), QString());
        EXPECT_TRUE(dialog.invitationText().startsWith("QL4-"));
        dialog.close();
    }
    // No helper and no address to offer: nothing to invite with.
    services.startBridge = quietServices().startBridge;
    ui::ShareDialog dialog(services, {});
    ASSERT_TRUE(spinUntil([&] { return dialog.screen() == QStringLiteral("retry"); }));
    EXPECT_EQ(dialog.error(), QStringLiteral("暂时无法创建邀请，请确认电脑已联网后重试。"));
}

TEST(ShareDialogFailures, AtMostEightPathsFromTheAdvertisableAddresses)
{
    FakeHelper helper(kOfferingHelper);
    ui::Services services = offeringHost(helper, std::make_shared<FakeDesktop>());
    QList<QHostAddress> asked;
    services.listAddresses = []() -> QCoro::Task<QList<QHostAddress>> {
        // Loopback and link-local are never advertised; the rest are not configured here, so
        // no listener opens on them and the invitation carries no path.
        co_return QList<QHostAddress>{QHostAddress("127.0.0.1"), QHostAddress("fe80::1")};
    };
    ui::ShareDialog dialog(services, {});
    ASSERT_TRUE(spinUntil([&] { return dialog.screen() == QStringLiteral("direct"); }));
    ASSERT_TRUE(dialog.directInvite());
    EXPECT_TRUE(dialog.directInvite()->paths().isEmpty());
    EXPECT_TRUE(dialog.directInvite()->offer());
}

TEST(ShareDialogFailures, DesktopChannelMissingKeepsTheRequest)
{
    // A messenger with no desktop channel: the runner does not serve the desktop.
    engine::Messenger messenger;
    FakeHelper helper(kOfferingHelper);
    ui::Services services = ui::defaultServices(&messenger);
    services.loadSettings = quietServices().loadSettings;
    services.listAddresses = quietServices().listAddresses;
    services.startBridge = helperAt(helper.path);
    ui::ShareDialog dialog(services, {});
    ASSERT_TRUE(spinUntil([&] { return dialog.screen() == QStringLiteral("direct"); }));
    core::CancelSignal cancel;
    auto controller = core::runToEnd(LanController::connect(dialog.host()->invitation(), AccessMode::control, cancel));
    auto first = core::runToEnd(controller->nextState());
    ASSERT_EQ(first, SessionState::pending);
    ASSERT_TRUE(spinUntil([&] { return dialog.screen() == QStringLiteral("request"); }));
    core::runToEnd(dialog.approve(AccessMode::control));
    EXPECT_EQ(dialog.error(), QStringLiteral("此安装包缺少桌面组件，请更新后再试。"));
    EXPECT_EQ(dialog.screen(), QStringLiteral("request"));
    EXPECT_FALSE(dialog.approving());
    controller->close();
}

TEST(ShareDialogFailures, ClosingWhileTheHostIsBeingBoundLeavesNoListener)
{
    FakeHelper helper(kOfferingHelper);
    ui::Services services = offeringHost(helper, std::make_shared<FakeDesktop>());
    const int before = openDescriptors();
    for (int step = 0; step < 3; ++step) {
        auto *dialog = new ui::ShareDialog(services, {});
        // Close at different points of the preparation: at once, and after some turns.
        spinUntil([] { return false; }, core::Millis(step * 15));
        dialog->close();
        delete dialog;
    }
    EXPECT_TRUE(spinUntil([&] { return openDescriptors() <= before; }, 5000ms))
        << "descriptors before " << before << ", after " << openDescriptors();
}

TEST(JoinDialogFailures, CodeWithoutAServiceStaysOnTheForm)
{
    Side guest(quietServices());
    guest.app.workbench->setCode(QStringLiteral("ABCD-2345-EFGH-6789"));
    ASSERT_TRUE(guest.press(QStringLiteral("开始连接")));
    ASSERT_TRUE(guest.shows(QStringLiteral("这台设备还没有服务地址，请粘贴机主复制的完整邀请。")));
    EXPECT_TRUE(findText(guest.app.window, QStringLiteral("发送连接申请")));
    EXPECT_FALSE(guest.join->started());
}

TEST(JoinDialogFailures, ARetryOnAnotherRoadShowsThatRoadsLines)
{
    // A link whose host is not there fails at the pairing service; the user then sends a LAN
    // invitation from the same dialog, which says nothing about the pairing service.
    PairingService service;
    FakeDesktop desktop;
    auto host = core::runToEnd(LanHost::bind(core::runToEnd(LanIdentity::create()), QHostAddress::LocalHost, &desktop));
    ui::JoinDialog dialog(PairInvite::issue(service.address()).link(), AccessMode::view, quietServices(), {});
    ASSERT_TRUE(spinUntil([&] { return !dialog.error().isEmpty(); }, 15000ms));
    dialog.setCode(host->invitation().encode());
    dialog.send();
    ASSERT_TRUE(spinUntil([&] { return dialog.sessionState() == SessionState::pending; }, 10000ms));
    EXPECT_EQ(dialog.routeLine(), QString()) << dialog.routeLine().toStdString();
    EXPECT_EQ(dialog.roadLabel(), QStringLiteral("127.0.0.1"));
    dialog.close();
    core::runToEnd(host->close());
}

TEST(JoinDialogFailures, LoopbackInvitationThatDoesNotAnswer)
{
    BlackholePort silent;
    const QString text = silentInvitation(silent);
    ui::Services services = quietServices();
    services.timings.session.connectLimit = 1000ms;
    ui::JoinDialog dialog(text, AccessMode::view, services, {});
    ASSERT_TRUE(spinUntil([&] { return !dialog.error().isEmpty(); }));
    EXPECT_EQ(dialog.error(), QStringLiteral("无法连接本机测试地址。请让机主用新版重新共享并发送邀请。"));
    EXPECT_EQ(dialog.screen(), QStringLiteral("form")) << "the host never saw the request";
    // The form runs the attempt again.
    dialog.send();
    EXPECT_TRUE(spinUntil([&] { return dialog.started(); }, 1000ms));
}

TEST(JoinDialogFailures, DISABLED_UnansweredAddressInsideAnIsolatedNamespace)
{
    // Nothing routes in a new namespace: the connection fails at once, as to a vanished host.
    const LanIdentity identity = LanIdentity::fromPem(LanIdentity::generatePem());
    const QString text = LanInvitation::issue(QHostAddress("192.0.2.7"), 4000, identity.fingerprint()).encode();
    ui::Services services = quietServices();
    services.timings.session.connectLimit = 2000ms;
    ui::JoinDialog dialog(text, AccessMode::view, services, {});
    ASSERT_TRUE(spinUntil([&] { return !dialog.error().isEmpty(); }));
    EXPECT_EQ(dialog.error(),
              QStringLiteral("未收到共享端 192.0.2.7 的回应。请让机主保持共享窗口打开，并复制新版生成的邀请。"));
    EXPECT_EQ(dialog.roadLabel(), QStringLiteral("192.0.2.7"));

    // A direct invitation whose only path does not answer and which has no offer.
    const LanInvitation base = LanInvitation::loopback(4000, identity.fingerprint(), QString(32, u'c'));
    const QString direct = DirectInvite(base, {base.at(QHostAddress("192.0.2.7"), 4000)}, std::nullopt).encode();
    ui::JoinDialog second(direct, AccessMode::view, services, {});
    ASSERT_TRUE(spinUntil([&] { return !second.error().isEmpty(); }));
    EXPECT_EQ(second.error(), QStringLiteral("未能连到对方。当前没有可用的中继服务，无法替这次连接转发。"));
    EXPECT_EQ(second.screen(), QStringLiteral("form"));
}

TEST(JoinDialogFailures, UnansweredAddress)
{
    ASSERT_EQ(geteuid(), 0u) << "a network namespace needs root (CI runs as root)";
    QProcess isolated;
    isolated.start("unshare", {"--net", QCoreApplication::applicationFilePath(), "--gtest_also_run_disabled_tests",
                               "--gtest_filter=JoinDialogFailures.DISABLED_UnansweredAddressInsideAnIsolatedNamespace"});
    ASSERT_TRUE(isolated.waitForFinished(60000));
    const QByteArray output = isolated.readAllStandardOutput();
    EXPECT_EQ(isolated.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.constData();
}

TEST(JoinDialogFailures, ClosingWhileTheHelperStartsLeavesNoHelper)
{
    const LanIdentity identity = LanIdentity::fromPem(LanIdentity::generatePem());
    const LanInvitation base = LanInvitation::loopback(4000, identity.fingerprint(), QString(32, u'c'));
    // A "QL4-" text with an offer and no paths goes to the helper; closing while it starts
    // leaves no helper running.
    FakeHelper helper(R"(
open(sys.argv[0] + ".pid", "w").write(str(os.getpid()))
sys.stdin.read()
)");
    const QString text = DirectInvite(base, {}, PeerOffer(base, QStringLiteral("v=0\r\noffer"))).encode();
    ui::Services services = quietServices();
    bool asked = false;
    services.startBridge = [&asked, path = helper.path]() {
        asked = true;
        return PeerBridge::start(path);
    };
    auto *dialog = new ui::JoinDialog(text, AccessMode::view, services, {});
    ASSERT_TRUE(spinUntil([&] { return asked; }));
    EXPECT_EQ(dialog->status(), QStringLiteral("正在准备备用连接…"));
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(helper.path + ".pid"); }));
    dialog->close();
    QFile pidFile(helper.path + ".pid");
    pidFile.open(QIODevice::ReadOnly);
    const pid_t pid = pid_t(pidFile.readAll().toInt());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(spinUntil([&] { return ::kill(pid, 0) != 0; }, 5000ms)) << "the helper still runs";
    EXPECT_EQ(dialog->error(), QString()) << "a closed dialog shows nothing more";
    delete dialog;
}

TEST(DesktopViewMapping, TapsNameThePixelUnderTheCentreOfTheScreenPixel)
{
    const QSizeF box(1000, 750);
    struct Case {
        QPointF at;
        QSize frame;
        qreal ratio;
        QString command;
    } cases[] = {
        {{0, 0}, {}, 1, "click 5 7"},                      // no frame: the centre's share
        {{999, 749}, {}, 1, "click 9995 9993"},
        {{0, 0}, {2000, 1500}, 1, "click 5 7"},            // the centre is on frame pixel 1 of 2000, 1 of 1500
        {{999, 749}, {2000, 1500}, 1, "click 10000 10000"},  // the last frame pixel
        {{1000, 750}, {2000, 1500}, 1, "click 10000 10000"},
        {{500, 375}, {2000, 1500}, 1, "click 5008 5010"},  // frame pixels 1001 of 2000 and 751 of 1500
        {{500.7, 375.2}, {2000, 1500}, 1, "click 5008 5010"},  // the same screen pixel
        {{500.7, 375.2}, {2000, 1500}, 2, "click 5008 5003"},  // two screen pixels per unit: 1001, 750
        {{-20, 800}, {2000, 1500}, 1, "click 0 10000"},    // outside the box: clamped
        {{3, 3}, {320, 240}, 1, "click 31 42"},            // a frame smaller than the box: its pixel 1
    };
    for (const auto &c : cases)
        EXPECT_EQ(ui::tapCommand(c.at, box, c.frame, c.ratio), std::optional<QString>(c.command)) << c.command.toStdString();
    EXPECT_EQ(ui::tapCommand({1, 1}, QSizeF(0, 10)), std::nullopt);
}

// Guest to host and back: a click on any screen pixel of the view lands on a host pixel that
// this screen pixel shows, at the edges and in the middle, for hosts whose screen is the frame
// (X11 with its output away from the origin, Wayland at the origin) or larger than it.
TEST(DesktopViewMapping, AClickLandsOnAHostPixelThatItsScreenPixelShows)
{
    const QSize frame(2560, 1440);
    const QSizeF box = ui::fitBox(QSizeF(1035, 900), frame).size();  // 1035 × 582.19
    const QList<QRect> screens{QRect(1920, 0, 2560, 1440), QRect(0, 0, 2560, 1440), QRect(0, 0, 3840, 2160)};
    for (const QRect &screen : screens) {
        SCOPED_TRACE(QStringLiteral("%1×%2 at %3,%4").arg(screen.width()).arg(screen.height()).arg(screen.x()).arg(screen.y()).toStdString());
        const auto check = [&](int pixel, qreal extent, int frameExtent, int origin, int screenExtent) {
            const int units = ui::toUnits(pixel, extent, frameExtent);
            const int landed = runner::clickPoint(QRect(origin, origin, screenExtent, screenExtent), units, units).x() - origin;
            // The host pixels this screen pixel covers, the last one cut by the picture's edge.
            const double scale = screenExtent / extent;
            EXPECT_GT(landed + 1, pixel * scale) << "pixel " << pixel << " units " << units;
            EXPECT_LT(landed, std::min((pixel + 1) * scale, double(screenExtent))) << "pixel " << pixel << " units " << units;
        };
        const int lastColumn = int(std::ceil(box.width())) - 1, lastRow = int(std::ceil(box.height())) - 1;
        for (int x : {0, 1, lastColumn / 2, lastColumn - 1, lastColumn})
            check(x, box.width(), frame.width(), screen.x(), screen.width());
        for (int y : {0, 1, lastRow / 2, lastRow - 1, lastRow})
            check(y, box.height(), frame.height(), screen.y(), screen.height());
    }
    // One screen pixel per host pixel: every click lands on exactly its pixel.
    for (int x = 0; x < 1920; ++x) {
        const int units = ui::toUnits(x + 0.3, 1920, 1920);
        ASSERT_EQ(runner::clickPoint(QRect(0, 0, 1920, 1080), units, 0).x(), x) << units;
    }
}

TEST(DesktopViewMapping, KeysAndCharacters)
{
    using ui::keyCommand;
    const auto none = std::optional<QString>();
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        std::optional<QString> command;
    } cases[] = {
        {Qt::Key_Return, {}, "\r", QString("key enter")},
        {Qt::Key_Enter, {}, "\r", QString("key enter")},
        {Qt::Key_Tab, {}, "\t", QString("key tab")},
        {Qt::Key_Backspace, {}, "\b", QString("key backspace")},
        {Qt::Key_Escape, {}, "\x1b", QString("key escape")},
        {Qt::Key_Left, {}, "", QString("key left")},
        {Qt::Key_Right, {}, "", QString("key right")},
        {Qt::Key_Up, {}, "", QString("key up")},
        {Qt::Key_Down, {}, "", QString("key down")},
        {Qt::Key_A, {}, "a", QString("char 61")},
        {Qt::Key_A, Qt::ShiftModifier, "A", QString("char 41")},
        {Qt::Key_A, Qt::ControlModifier, "\x01", none},
        {Qt::Key_A, Qt::MetaModifier, "a", none},
        {Qt::Key_A, Qt::AltModifier, "a", none},
        {Qt::Key_Return, Qt::ControlModifier, "\r", none},
        {Qt::Key_unknown, {}, QString::fromUcs4(U"😀", 1), QString("char 1f600")},
        {Qt::Key_unknown, {}, QStringLiteral("中"), QString("char 4e2d")},
        {Qt::Key_unknown, {}, QStringLiteral("e\u0301"), none},  // two code points
        {Qt::Key_unknown, {}, QString(QChar(0x1f)), none},
        {Qt::Key_unknown, {}, QString(QChar(0x7f)), none},      // refused by the parser
        {Qt::Key_unknown, {}, QString(QChar(0x9f)), none},
        {Qt::Key_unknown, {}, QString(QChar(0xa0)), QString("char a0")},
        {Qt::Key_Shift, Qt::ShiftModifier, "", none},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keyCommand(c.key, c.modifiers, c.text), c.command) << c.text.toStdString() << " key " << c.key;
}

TEST(DesktopViewMapping, CombinationsForTheInputExtension)
{
    using ui::combinationCommand;
    const auto ctrl = Qt::ControlModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier, meta = Qt::MetaModifier;
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<QString> command;
    } cases[] = {
        {Qt::Key_S, ctrl, "press ctrl+s"},
        {Qt::Key_Tab, alt, "press alt+tab"},
        {Qt::Key_Delete, ctrl | alt, "press ctrl+alt+delete"},
        {Qt::Key_F12, ctrl | alt | shift | meta, "press ctrl+alt+shift+super+f12"},
        {Qt::Key_F5, Qt::NoModifier, "press f5"},
        {Qt::Key_Home, shift, "press shift+home"},
        {Qt::Key_Backtab, shift, "press shift+tab"},
        {Qt::Key_Left, shift, "press shift+left"},
        {Qt::Key_PageDown, Qt::NoModifier, "press pagedown"},
        {Qt::Key_7, ctrl, "press ctrl+7"},
        {Qt::Key_Space, ctrl, "press ctrl+space"},
        {Qt::Key_L, meta, "press super+l"},
        // What the base commands carry, and what no command has.
        {Qt::Key_A, Qt::NoModifier, std::nullopt},
        {Qt::Key_A, shift, std::nullopt},
        {Qt::Key_Space, Qt::NoModifier, std::nullopt},
        {Qt::Key_Return, Qt::NoModifier, std::nullopt},
        {Qt::Key_Control, ctrl, std::nullopt},
        {Qt::Key_Exclam, ctrl | shift, std::nullopt},
        {Qt::Key_F13, Qt::NoModifier, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto command = combinationCommand(c.key, c.modifiers);
        EXPECT_EQ(command, c.command) << c.key;
        if (command)
            EXPECT_EQ(DesktopInput::parse(*command, true).command(), *command);
    }
}

TEST(DesktopViewMapping, AModifierAloneIsATapAndWithAnythingElseIsNot)
{
    // A step: a key down (with the modifiers held then), a key up, or something else happening.
    struct Step {
        enum { down, up, other } what;
        int key = 0;
        Qt::KeyboardModifiers held = {};
    };
    const auto down = [](int key, Qt::KeyboardModifiers held = {}) { return Step{Step::down, key, held}; };
    const auto up = [](int key) { return Step{Step::up, key}; };
    const Step other{Step::other};
    struct Case {
        const char *name;
        QList<Step> steps;
        QStringList taps;
    } cases[] = {
        {"super alone", {down(Qt::Key_Super_L), up(Qt::Key_Super_L)}, {"tap super"}},
        {"meta is super", {down(Qt::Key_Meta, Qt::MetaModifier), up(Qt::Key_Meta)}, {"tap super"}},
        {"shift alone", {down(Qt::Key_Shift, Qt::ShiftModifier), up(Qt::Key_Shift)}, {"tap shift"}},
        {"ctrl and alt alone", {down(Qt::Key_Control), up(Qt::Key_Control), down(Qt::Key_Alt), up(Qt::Key_Alt)},
         {"tap ctrl", "tap alt"}},
        {"held while auto-repeating", {down(Qt::Key_Super_L), down(Qt::Key_Super_L), up(Qt::Key_Super_L)}, {"tap super"}},
        {"a combination", {down(Qt::Key_Super_L), down(Qt::Key_A, Qt::MetaModifier), up(Qt::Key_A), up(Qt::Key_Super_L)}, {}},
        {"two modifiers", {down(Qt::Key_Control), down(Qt::Key_Shift, Qt::ControlModifier), up(Qt::Key_Shift),
                           up(Qt::Key_Control)}, {}},
        {"pressed while another is held", {down(Qt::Key_Shift, Qt::ControlModifier), up(Qt::Key_Shift)}, {}},
        {"a click or a wheel turn between", {down(Qt::Key_Shift), other, up(Qt::Key_Shift)}, {}},
        {"let go of another key", {down(Qt::Key_Super_L), up(Qt::Key_Shift), up(Qt::Key_Super_L)}, {}},
        {"released twice", {down(Qt::Key_Alt), up(Qt::Key_Alt), up(Qt::Key_Alt)}, {"tap alt"}},
        {"a plain key", {down(Qt::Key_A), up(Qt::Key_A)}, {}},
    };
    for (const auto &c : cases) {
        ui::LoneModifier lone;
        QStringList taps;
        for (const Step &step : c.steps) {
            if (step.what == Step::down)
                EXPECT_EQ(lone.pressed(step.key, step.held), step.key != Qt::Key_A) << c.name;
            else if (step.what == Step::other)
                lone.interrupt();
            else if (const auto tap = lone.released(step.key))
                taps << *tap;
        }
        EXPECT_EQ(taps, c.taps) << c.name;
        for (const QString &tap : std::as_const(taps))
            EXPECT_EQ(DesktopInput::parse(tap, true, true).command(), tap);
    }
}

TEST(DesktopViewMapping, WheelDeltasAddUpToWholeNotches)
{
    QPointF accumulated;
    QList<QPoint> steps;
    // A touchpad's small deltas: a quarter notch at a time, downwards.
    for (int i = 0; i < 9; ++i) {
        accumulated += QPointF(0, -30);
        steps << ui::takeScrollNotches(accumulated);
    }
    EXPECT_EQ(steps, (QList<QPoint>{{0, 0}, {0, 0}, {0, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {0, 0}}));
    EXPECT_EQ(accumulated, QPointF(0, -30));
    // Left and up, and a spin far beyond one command's bound does not pile up.
    accumulated = QPointF(240, 120 * 50);
    EXPECT_EQ(ui::takeScrollNotches(accumulated), QPoint(-2, -10));
    EXPECT_EQ(accumulated, QPointF(0, 0));
}

TEST(ClipboardTyping, CommandsForATextAndItsLimits)
{
    EXPECT_EQ(ui::typingCommands(QStringLiteral("a\r\nb\rc\nd\te\x01😀 ")),
              (QStringList{"char 61", "key enter", "char 62", "key enter", "char 63", "key enter", "char 64", "key tab",
                           "char 65", "char 1f600", "char 20"}));
    EXPECT_EQ(ui::typingCommands(QString(ui::kMaxTypedCharacters, u'x'))->size(), ui::kMaxTypedCharacters);
    EXPECT_EQ(ui::typingCommands(QString(ui::kMaxTypedCharacters + 1, u'x')), std::nullopt);
    EXPECT_EQ(ui::typingCommands(QStringLiteral("\x01\x7f")), std::nullopt);
    EXPECT_EQ(ui::typingCommands(QString()), std::nullopt);
}

namespace {

// A remote view on a shown window, fed by a feed of its own.
struct ShownView {
    explicit ShownView(QSize windowSize, QSize viewSize = QSize())
    {
        window.resize(windowSize);
        window.show();
        view.setSize(QSizeF(viewSize.isValid() ? viewSize : windowSize));
        view.setFeed(&feed);
    }
    QQuickWindow window;
    ui::FrameFeed feed;
    ui::DesktopView view{window.contentItem()};
};

} // namespace

TEST(DesktopViewPointer, MotionIsCoalescedAndAButtonHeldWhenTheFocusGoesIsReleased)
{
    ShownView shown(QSize(400, 300));
    auto &[window, feed, view] = shown;
    view.setInteractive(true);
    view.setExtended(true);
    QStringList inputs;
    QObject::connect(&view, &ui::DesktopView::input, [&](const QString &command) { inputs << command; });
    feed.setFrame(DesktopFrame::fromJpeg(makeJpeg(384, 284)));
    ASSERT_TRUE(spinUntil([&] { return view.hasImage(); }));
    const QRectF box = view.imageBox();
    ASSERT_EQ(box, QRectF(8, 8, 384, 284));
    // The frame's pixel at a point of the window (one screen pixel per frame pixel here).
    const auto at = [](int x, int y) {
        return QStringLiteral("%1 %2").arg(ui::toUnits(x - 8, 384, 384)).arg(ui::toUnits(y - 8, 284, 284));
    };

    QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
    // Twenty moves within a few milliseconds: the first goes at once, then only the newest, once
    // the interval has passed.
    for (int i = 1; i <= 20; ++i)
        QTest::mouseMove(&window, QPoint(8 + i * 10, 8 + i * 5));
    EXPECT_EQ(inputs, (QStringList{"down left 0 0", "move " + at(18, 13)}));
    spinUntil([] { return false; }, core::Millis(3 * ui::DesktopView::kMoveIntervalMs));
    EXPECT_EQ(inputs, (QStringList{"down left 0 0", "move " + at(18, 13), "move " + at(208, 108)}));

    // Another control takes the focus mid-drag: the button goes up where the pointer was.
    QQuickItem other(window.contentItem());
    other.forceActiveFocus();
    EXPECT_EQ(inputs.last(), "up left " + at(208, 108));
    QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, QPoint(208, 108));
    EXPECT_EQ(inputs.size(), 4) << "released once only";

    // Combinations the program has as shortcuts go to the host, but quitting and closing stay.
    const auto overrides = [&](Qt::Key key) {
        QKeyEvent shortcut(QEvent::ShortcutOverride, key, Qt::ControlModifier);
        shortcut.ignore();
        QCoreApplication::sendEvent(&view, &shortcut);
        return shortcut.isAccepted();
    };
    EXPECT_TRUE(overrides(Qt::Key_C));
    EXPECT_TRUE(overrides(Qt::Key_A));
    EXPECT_FALSE(overrides(Qt::Key_Q));
    EXPECT_FALSE(overrides(Qt::Key_W));
    view.setShortcuts(false);
    EXPECT_FALSE(overrides(Qt::Key_C));

    // A click or hover in the margins around the picture reaches nothing.
    inputs.clear();
    view.forceActiveFocus();
    QTest::mouseMove(&window, QPoint(3, 150));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, QPoint(3, 150));
    QTest::mouseClick(&window, Qt::RightButton, Qt::NoModifier, QPoint(200, 296));
    spinUntil([] { return false; }, core::Millis(2 * ui::DesktopView::kMoveIntervalMs));
    EXPECT_EQ(inputs, QStringList{});

    // Without the extension the view is the base one: a left tap is a click, other buttons
    // nothing, the margins nothing.
    view.setExtended(false);
    QTest::mouseClick(&window, Qt::RightButton, Qt::NoModifier, QPoint(200, 150));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, QPoint(398, 150));
    EXPECT_EQ(inputs, QStringList{"click " + at(200, 150)});
}

TEST(DesktopViewMapping, DecodesToTheSizeTheBoxShows)
{
    const QByteArray jpeg = makeJpeg(2560, 1600);
    const struct {
        QSize size;
        QSize decoded;
    } cases[] = {
        {QSize(), QSize(2560, 1600)},            // no box yet: every pixel
        {QSize(1574, 984), QSize(1574, 984)},    // between whole and half: every pixel, then scaled
        {QSize(1280, 800), QSize(1280, 800)},    // the decoder's half, nothing more
        {QSize(1281, 800), QSize(1281, 800)},
        {QSize(600, 375), QSize(600, 375)},      // from the decoder's quarter
        {QSize(2560, 1000), QSize(2560, 1600)},  // never stretched or squeezed along one side only
        {QSize(3000, 2000), QSize(2560, 1600)},  // never larger than the frame
    };
    for (const auto &c : cases)
        EXPECT_EQ(ui::decodeJpeg(jpeg, c.size).size(), c.decoded) << c.size.width() << "x" << c.size.height();
    EXPECT_TRUE(ui::decodeJpeg(QByteArray("not a jpeg")).isNull());
}

TEST(DesktopViewMapping, AReducedPictureIsTheFullPictureReduced)
{
    // Coloured quarters crossed by thin lines: a channel swapped, a shifted row or column, or
    // decoded pixels left out of the reduction all show against the full picture made smaller.
    QImage picture(2560, 1600, QImage::Format_RGB32);
    picture.fill(QColor(20, 40, 160));
    {
        QPainter painter(&picture);
        painter.fillRect(0, 0, 1280, 800, QColor(220, 30, 30));
        painter.fillRect(1280, 800, 1280, 800, QColor(30, 200, 60));
        for (int x = 0; x < 2560; x += 37)
            painter.fillRect(x, 0, 2, 1600, Qt::white);
        for (int y = 0; y < 1600; y += 29)
            painter.fillRect(0, y, 2560, 1, Qt::black);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "JPEG", 95));
    const QImage full = ui::decodeJpeg(jpeg);
    for (const QSize size : {QSize(1574, 984), QSize(1000, 625), QSize(600, 375)}) {
        const QImage reduced = ui::decodeJpeg(jpeg, size);
        ASSERT_EQ(reduced.size(), size);
        const QImage expected = full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        double difference = 0;
        for (int y = 0; y < size.height(); ++y) {
            const auto *a = reinterpret_cast<const QRgb *>(reduced.constScanLine(y));
            const auto *b = reinterpret_cast<const QRgb *>(expected.constScanLine(y));
            for (int x = 0; x < size.width(); ++x)
                difference += std::abs(qRed(a[x]) - qRed(b[x])) + std::abs(qGreen(a[x]) - qGreen(b[x]))
                              + std::abs(qBlue(a[x]) - qBlue(b[x]));
        }
        EXPECT_LT(difference / (3.0 * size.width() * size.height()), 6.0) << size.width();
        // The quarters' own colours, between the lines.
        const auto at = [&](int x, int y) { return reduced.pixel(x * size.width() / 2560, y * size.height() / 1600); };
        EXPECT_GT(qRed(at(660, 420)), 180) << size.width();
        EXPECT_LT(qBlue(at(660, 420)), 80) << size.width();
        EXPECT_GT(qGreen(at(1940, 1230)), 160) << size.width();
        EXPECT_GT(qBlue(at(1940, 420)), 120) << size.width();
    }
}

namespace {

QByteArray segment(quint8 marker, const QByteArray &body)
{
    QByteArray out("\xFF");
    out.append(char(marker));
    const int length = int(body.size()) + 2;
    out.append(char(length >> 8)).append(char(length & 0xFF));
    return out + body;
}

// A progressive greyscale 2560×1600 picture whose every AC scan is 14 bytes, two end-of-band runs
// over all 64,000 blocks, repeated until the frame is as large as a frame may be.
QByteArray manyScanFrame()
{
    QByteArray jpeg("\xFF\xD8", 2);
    jpeg += segment(0xDB, QByteArray(1, '\0') + QByteArray(64, '\1'));
    jpeg += segment(0xC2, QByteArray("\x08\x06\x40\x0A\x00\x01\x01\x11\x00", 9));
    // DC and AC tables of one one-bit code each: DC category 0, AC end-of-band run 2^14 + 14 bits.
    QByteArray counts(16, '\0');
    counts[0] = 1;
    jpeg += segment(0xC4, QByteArray(1, '\x00') + counts + QByteArray(1, '\x00'));
    jpeg += segment(0xC4, QByteArray(1, '\x10') + counts + QByteArray(1, '\xE0'));
    jpeg += segment(0xDA, QByteArray("\x01\x01\x00\x00\x00\x00", 6)) + QByteArray(64000 / 8, '\0');
    // 32000 = 16384 + 15616: "0" then 15616 in 14 bits, twice, then two padding ones.
    quint32 bits = 0;
    for (int i = 0; i < 2; ++i)
        bits = (bits << 15) | 15616u;
    bits = (bits << 2) | 3u;
    QByteArray data;
    for (int shift = 24; shift >= 0; shift -= 8)
        data.append(char((bits >> shift) & 0xFF));
    const QByteArray scan = segment(0xDA, QByteArray("\x01\x01\x00\x01\x3F\x00", 6)) + data;
    EXPECT_EQ(scan.size(), 14);
    while (jpeg.size() + scan.size() + 2 <= kMaxJpegBytes)
        jpeg += scan;
    return jpeg + QByteArray("\xFF\xD9", 2);
}

} // namespace

TEST(DesktopViewDecoding, AFrameOfManyScansIsRefusedAndTheNextFrameShowsAtOnce)
{
    const QByteArray hostile = manyScanFrame();
    ASSERT_GT(hostile.size(), kMaxJpegBytes - 14);
    const DesktopFrame crafted = DesktopFrame::fromJpeg(hostile);  // the frame reader takes it
    EXPECT_EQ(crafted.width(), 2560);
    EXPECT_EQ(crafted.height(), 1600);

    ShownView shown(QSize(800, 600));
    auto &[window, feed, view] = shown;
    feed.setFrame(crafted);
    const QByteArray valid = makeJpeg(1280, 800);
    feed.setFrame(DesktopFrame::fromJpeg(valid));
    EXPECT_TRUE(spinUntil([&] { return view.shownFrames() == 1; }, 1000ms)) << "the picture stayed dark";
    // A host that keeps sending such frames between valid ones does not freeze the picture.
    for (int i = 0; i < 3; ++i) {
        feed.setFrame(crafted);
        spinUntil([] { return false; }, 20ms);
        feed.setFrame(DesktopFrame::fromJpeg(valid));
        EXPECT_TRUE(spinUntil([&] { return view.shownFrames() == 2 + i; }, 1000ms)) << i;
    }
    view.setFeed(nullptr);
    QThreadPool::globalInstance()->waitForDone();
}

// An unchanged screen arrives as the same bytes again: counted, but neither decoded nor painted
// again; any change is.
TEST(DesktopViewDecoding, TheSameBytesAgainAreNotDecodedAgain)
{
    ShownView shown(QSize(800, 600));
    auto &[window, feed, view] = shown;
    const QByteArray a = makeJpeg(640, 400, 40), b = makeJpeg(640, 400, 90);
    // Each frame in bytes of its own, as each line off the wire is.
    const auto frameOf = [](const QByteArray &jpeg) { return DesktopFrame::fromJpeg(QByteArray(jpeg.constData(), jpeg.size())); };
    int painted = 0;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { ++painted; }, Qt::DirectConnection);
    feed.setFrame(frameOf(a));
    ASSERT_TRUE(spinUntil([&] { return view.shownFrames() == 1; }, 2000ms));
    spinUntil([] { return false; }, 100ms);
    const int paintedBefore = painted;
    for (int i = 0; i < 20; ++i) {
        feed.setFrame(frameOf(a));
        spinUntil([] { return false; }, 10ms);
    }
    QThreadPool::globalInstance()->waitForDone();
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(view.receivedFrames(), 21);
    EXPECT_EQ(view.shownFrames(), 1);
    EXPECT_EQ(painted, paintedBefore) << "an unchanged picture was painted again";
    // A, B, A: each change is shown.
    feed.setFrame(frameOf(b));
    ASSERT_TRUE(spinUntil([&] { return view.shownFrames() == 2; }, 2000ms));
    feed.setFrame(frameOf(a));
    ASSERT_TRUE(spinUntil([&] { return view.shownFrames() == 3; }, 2000ms));
    // After the picture was withdrawn, the same bytes are a new picture.
    feed.setFrame(std::nullopt);
    feed.setFrame(frameOf(a));
    EXPECT_TRUE(spinUntil([&] { return view.shownFrames() == 4; }, 2000ms));
    view.setFeed(nullptr);
    QThreadPool::globalInstance()->waitForDone();
}

TEST(DesktopViewDecoding, APictureIsDecodedAtTheSizeItIsShownAndAgainWhenTheViewIsResized)
{
    ShownView shown(QSize(1000, 700), QSize(800, 600));
    auto &[window, feed, view] = shown;
    const qreal ratio = window.effectiveDevicePixelRatio();
    const auto boxPixels = [&] { return (view.imageBox().size() * ratio).toSize(); };
    feed.setFrame(DesktopFrame::fromJpeg(makeJpeg(2560, 1600)));
    ASSERT_TRUE(spinUntil([&] { return view.shownFrames() == 1; }, 2000ms));
    EXPECT_EQ(view.imageSize(), boxPixels());
    EXPECT_LT(view.imageSize().width(), 2560);

    // The screen does not change, so no new frame comes: the one shown is decoded again.
    view.setSize(QSizeF(1000, 700));
    ASSERT_TRUE(spinUntil([&] { return view.shownFrames() == 2; }, 2000ms));
    EXPECT_EQ(view.imageSize(), boxPixels());
    EXPECT_EQ(view.receivedFrames(), 1);

    // Larger than the frame: the frame as it is.
    view.setSize(QSizeF(3000, 2000));
    ASSERT_TRUE(spinUntil([&] { return view.shownFrames() == 3; }, 2000ms));
    EXPECT_EQ(view.imageSize(), QSize(2560, 1600));

    // Nothing is decoded for a view without a picture.
    feed.setFrame(std::nullopt);
    view.setSize(QSizeF(700, 500));
    spinUntil([] { return false; }, 100ms);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(view.shownFrames(), 3);
    EXPECT_FALSE(view.hasImage());
    view.setFeed(nullptr);
}

// A streamed picture: the view says its area in device pixels (now and on every resize), shows
// the picture made for it one pixel per device pixel, centred, and taps name its pixels.
TEST(DesktopViewDecoding, AStreamedPictureIsShownAsItIsAndTheViewSaysItsArea)
{
    ShownView shown(QSize(1000, 700), QSize(800, 600));
    auto &[window, feed, view] = shown;
    const qreal ratio = window.effectiveDevicePixelRatio();
    const auto area = [&](QSizeF size) {
        return QSize(int(std::floor((size.width() - 2 * ui::DesktopView::kInset) * ratio)),
                     int(std::floor((size.height() - 2 * ui::DesktopView::kInset) * ratio)));
    };
    EXPECT_EQ(feed.viewSize(), area(QSizeF(800, 600)));
    QList<QSize> told;
    QObject::connect(&feed, &ui::FrameFeed::viewSizeChanged, [&](QSize size) { told.append(size); });
    view.setSize(QSizeF(1000, 700));
    EXPECT_EQ(told, QList<QSize>{area(QSizeF(1000, 700))});

    // The host's 16:9 screen in that area: full width, centred vertically.
    const QSize picture = QSize(area(QSizeF(1000, 700)).width(), area(QSizeF(1000, 700)).width() * 9 / 16);
    QImage image(picture, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    feed.setPicture(image);
    ASSERT_TRUE(spinUntil([&] { return view.shownFrames() == 1; }, 2000ms));
    EXPECT_EQ(view.imageSize(), picture);
    const QRectF box = view.imageBox();
    EXPECT_EQ((box.size() * ratio).toSize(), picture) << "not one picture pixel per device pixel";
    EXPECT_NEAR(box.center().x(), 500, 1);
    EXPECT_NEAR(box.center().y(), 350, 1);
    EXPECT_EQ(feed.frameWidth(), picture.width());
    // The next picture is shown at once too, with no decoding in between.
    feed.setPicture(image.copy());
    EXPECT_EQ(view.shownFrames(), 2);
    // A tap on the box's last pixel is the picture's last pixel.
    const auto tap = ui::tapCommand(QPointF(box.width() - 0.2, box.height() - 0.2), box.size(), picture, ratio);
    EXPECT_EQ(tap, std::optional<QString>("click 10000 10000"));
    // A smaller picture (a smaller host screen, or a busy link's) fills the largest box.
    feed.setPicture(image.scaled(picture / 2));
    EXPECT_NEAR(view.imageBox().width(), box.width(), 1.0);
    feed.setFrame(std::nullopt);
    EXPECT_FALSE(view.hasImage());
    view.setFeed(nullptr);
}

TEST(DesktopViewDecoding, BrokenFramesGiveNoPicture)
{
    const QByteArray jpeg = makeJpeg(320, 200);
    const qsizetype sof = jpeg.indexOf("\xFF\xC0");
    const qsizetype dht = jpeg.indexOf("\xFF\xC4");
    const qsizetype sos = jpeg.indexOf("\xFF\xDA");
    ASSERT_TRUE(sof > 0 && dht > 0 && sos > 0);
    const qsizetype entropy = sos + 2 + ((uchar(jpeg[sos + 2]) << 8) | uchar(jpeg[sos + 3]));

    QByteArray hugeTable = jpeg;  // code counts adding up to far more than the symbols there are
    for (int i = 0; i < 16; ++i)
        hugeTable[dht + 5 + i] = char(0xFF);
    QByteArray twelveBit = jpeg;
    twelveBit[sof + 4] = 12;
    // A real four-component picture, which the view cannot show as RGB.
    QByteArray cmyk;
    {
        std::vector<unsigned char> pixels(size_t(64 * 48 * 4), 0x80);
        tjhandle encoder = tjInitCompress();
        unsigned char *out = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(encoder, pixels.data(), 64, 0, 48, TJPF_CMYK, &out, &size, TJSAMP_444, 90, 0), 0);
        cmyk = QByteArray(reinterpret_cast<const char *>(out), qsizetype(size));
        tjFree(out);
        tjDestroy(encoder);
    }
    QByteArray noise = jpeg;
    QRandomGenerator random(3);
    for (qsizetype i = entropy; i < noise.size() - 2; ++i)
        noise[i] = char(random.bounded(256));
    QByteArray secondFrame = jpeg;
    secondFrame.insert(sos, jpeg.mid(sof, 2 + ((uchar(jpeg[sof + 2]) << 8) | uchar(jpeg[sof + 3]))));

    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {{"truncated", jpeg.left(jpeg.size() / 2) + QByteArray("\xFF\xD9", 2)},
                 {"huffman table", hugeTable},
                 {"12-bit", twelveBit},
                 {"cmyk", cmyk},
                 {"random entropy data", noise},
                 {"second frame header", secondFrame}};
    for (const auto &c : cases)
        EXPECT_TRUE(ui::decodeJpeg(c.bytes, QSize(320, 200)).isNull()) << c.name;
    EXPECT_EQ(ui::decodeJpeg(jpeg).size(), QSize(320, 200));
}

TEST(DesktopSessionViewScreen, SubtitleAndOneDecodedImageForAHundredFrames)
{
    QmlWarnings warnings;
    QQmlEngine engine;
    QQuickWindow window;
    window.resize(800, 600);
    window.show();
    ui::FrameFeed feed;
    QStringList inputs;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/quelto/qml/DesktopSessionView.qml")));
    std::unique_ptr<QObject> view(component.createWithInitialProperties(
        {{"frames", QVariant::fromValue<QObject *>(&feed)}, {"label", "设备直连"}, {"controlling", false}}));
    ASSERT_TRUE(view) << component.errorString().toStdString();
    view->setProperty("parent", QVariant::fromValue<QObject *>(window.contentItem()));
    ASSERT_TRUE(waitForText(window, QStringLiteral("正在等待对方的首帧画面…")));
    EXPECT_TRUE(findText(window, QStringLiteral("设备直连")));
    EXPECT_TRUE(findText(window, QStringLiteral("机主已允许查看")));

    const int before = ui::liveDecodedImages();
    QList<QByteArray> jpegs;
    for (int i = 0; i < 4; ++i)
        jpegs.append(makeJpeg(1920, 1080, 60 + i));
    for (int i = 0; i < 100; ++i) {
        feed.setFrame(DesktopFrame::fromJpeg(jpegs[i % 4]));
        if (i % 10 == 0)
            spinUntil([] { return false; }, 5ms);
    }
    ASSERT_TRUE(waitForText(window, QStringLiteral("设备直连 · 1920 × 1080")));
    auto *screen = qobject_cast<ui::DesktopView *>(findType(window, "quelto::ui::DesktopView"));
    ASSERT_TRUE(screen);
    ASSERT_TRUE(spinUntil([&] { return screen->hasImage(); }));
    QThreadPool::globalInstance()->waitForDone();
    spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(ui::liveDecodedImages() - before, 1) << "only the current frame stays decoded";
    EXPECT_GE(screen->shownFrames(), 2);
    EXPECT_FALSE(findText(window, QStringLiteral("正在等待对方的首帧画面…")));

    view.reset();
    spinUntil([] { return false; }, 50ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ui::liveDecodedImages(), before) << "everything goes with the view";
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

TEST(ShareDialogReceipts, AReceiptForAnotherOfferShowsTheFieldTheRightOneOpensTheRoad)
{
    FakeHelper helper(kOfferingHelper);
    ui::Services services = offeringHost(helper, std::make_shared<FakeDesktop>());
    ui::ShareDialog dialog(services, {});
    ASSERT_TRUE(spinUntil([&] { return dialog.screen() == QStringLiteral("direct"); }));
    ASSERT_TRUE(dialog.hasOffer());
    const PeerOffer offer = *dialog.directInvite()->offer();

    // A receipt made for another host's offer (another certificate).
    const LanIdentity other = LanIdentity::fromPem(LanIdentity::generatePem());
    const PeerOffer stranger(LanInvitation::loopback(4000, other.fingerprint(), QString(32, u'd')), QStringLiteral("v=0\r\nx"));
    QGuiApplication::clipboard()->setText(stranger.receipt(QStringLiteral("v=0\r\nanswer")));
    core::runToEnd(dialog.pasteReceipt());
    EXPECT_EQ(dialog.error(), QStringLiteral("请把对方为这次连接发来的回执粘贴到输入框。"));
    EXPECT_TRUE(dialog.receiptFieldShown());
    EXPECT_EQ(dialog.screen(), QStringLiteral("direct")) << "everything survives: the user may paste again";

    // The receipt for this offer, typed into the field with blanks around it.
    dialog.setReceiptText(QStringLiteral("  ") + offer.receipt(QStringLiteral("v=0\r\nanswer")) + QStringLiteral("\n"));
    dialog.useReceipt();
    ASSERT_TRUE(spinUntil([&] { return dialog.screen() == QStringLiteral("receiptRoute"); }));
    EXPECT_EQ(dialog.status(), QStringLiteral("正在尝试跨网连接…"));
    EXPECT_EQ(dialog.error(), QString());
    dialog.close();
}
