// One end of a pairing, for tests that run each end in its own network namespace:
//
//   pairing_peer host SERVICE CODE CA_FILE     share a small test picture, print the route
//   pairing_peer guest SERVICE CODE CA_FILE    join, print the route, pull frames, click
//   pairing_peer code SERVICE                  print a new connection code for the service
//
// CA_FILE is the test service's self-signed certificate, trusted by this process only.
#include "core/async.h"
#include "guest/controller.h"
#include "host/host.h"
#include "pairing/pair_session.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QSslConfiguration>
#include <cstdio>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

// One still picture is encoded in the constructor and handed out again for each capture, whatever
// number capture() is given. Input only prints its command, so whoever runs the host can tell from
// its output that the guest's click arrived.
class PictureDesktop : public DesktopSource {
public:
    PictureDesktop()
    {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QBuffer buffer(&m_jpeg);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG");
    }
    QCoro::Task<void> prepare(AccessMode) override { co_return; }
    QCoro::Task<QByteArray> capture(int) override { co_return QByteArray(m_jpeg); }
    QCoro::Task<void> input(DesktopInput input) override
    {
        std::printf("input %s\n", input.command().toUtf8().constData());
        std::fflush(stdout);
        co_return;
    }
    void endSharing() override {}

private:
    QByteArray m_jpeg;
};

// Flushes after each line, because output to a pipe is block-buffered and a test waiting for a
// line would not see it until the process ended.
void say(const QString &text)
{
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

QCoro::Task<int> host(PairInvite invite)
{
    PictureDesktop desktop;
    const auto identity = co_await LanIdentity::create();
    // Listens on loopback, which a guest in another network namespace cannot reach directly, so
    // the guest's traffic has to come by the route that serve() sets up.
    auto lanHost = co_await LanHost::bind(identity, QHostAddress(QHostAddress::LocalHost), &desktop, invite.token());
    PairSession session(invite);
    co_await session.register_();
    say("registered");
    say("route " + co_await session.serve(lanHost->invitation()));
    if (!(co_await lanHost->request()))
        co_return 1;
    lanHost->approve(AccessMode::control);
    co_await lanHost->closed();
    say("closed");
    co_return 0;
}

QCoro::Task<int> guest(PairInvite invite)
{
    PairSession session(invite);
    const auto joined = co_await session.join();
    say("route " + joined.route);
    auto controller = co_await LanController::connect(joined.invitation, AccessMode::control, {});
    int frames = 0;
    LanController *raw = controller.get();
    // The click goes out on the second frame and the close waits for the fourth, so pictures must
    // still come after input was sent. The callback refers to locals of this coroutine, which live
    // until the state loop below has ended.
    controller->onFrame = [&frames, raw](const DesktopFrame &) {
        if (++frames == 2) {
            say("frames");
            raw->sendInput(DesktopInput::parse("click 5000 5000"));
        }
        if (frames == 4)
            raw->close();
    };
    while (auto state = co_await controller->nextState())
        say("state " + stateName(*state));
    co_return frames >= 4 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == "code") {
        say(PairInvite::issue(serviceAddress(args[2])).code());
        return 0;
    }
    if (args.size() != 5)
        return 2;
    QFile ca(args[4]);
    ca.open(QIODevice::ReadOnly);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromData(ca.readAll()));
    // The default is process-wide, so it is set before either coroutine below makes its
    // connection.
    QSslConfiguration::setDefaultConfiguration(tls);

    const PairInvite invite(serviceAddress(args[2]), args[3]);
    try {
        // Any first word other than "host" runs the guest. Both coroutines get two minutes, and
        // their result becomes the exit code.
        return core::runToEnd(args[1] == "host" ? host(invite) : guest(invite), 120000ms);
    } catch (const std::exception &error) {
        say(QStringLiteral("error ") + QString::fromUtf8(error.what()));
        return 1;
    }
}
