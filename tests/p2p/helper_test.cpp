#include "core/errors.h"
#include "p2p/peer_bridge.h"
#include "pairing/pair_invite.h"
#include "support/support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

QString helperPath()
{
    return QCoreApplication::applicationDirPath() + "/quelto-p2p";
}

QString sourceDir()
{
    return QStringLiteral(QUELTO_SOURCE_DIR);
}

// One quelto-p2p process, optionally inside a lab namespace; no test lets it reach anything
// outside: QUELTO_STUN_URL is always set.
class Helper {
public:
    explicit Helper(const QString &ns = {}, QMap<QString, QString> env = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUELTO_STUN_URL", "");
        environment.remove("QUELTO_TURN_URL");
        for (auto it = env.begin(); it != env.end(); ++it)
            environment.insert(it.key(), it.value());
        process.setProcessEnvironment(environment);
        if (ns.isEmpty())
            process.start(helperPath(), {});
        else
            process.start("ip", {"netns", "exec", ns, helperPath()});
        process.waitForStarted();
    }
    ~Helper()
    {
        process.kill();
        process.waitForFinished();
    }
    void send(const QByteArray &line) { process.write(line + "\n"); }
    nlohmann::json next(core::Millis limit = 30000ms)
    {
        if (!spinUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, limit))
            return nlohmann::json();
        const QByteArray line = process.readLine();
        lines.append(line);
        if (line.isEmpty())
            return nlohmann::json();
        return nlohmann::json::parse(line.toStdString(), nullptr, false);
    }
    int finish(core::Millis limit = 30000ms)
    {
        process.closeWriteChannel();
        spinUntil([&] { return process.state() == QProcess::NotRunning; }, limit);
        return process.state() == QProcess::NotRunning ? process.exitCode() : -1;
    }
    int waitExit(core::Millis limit = 30000ms)
    {
        spinUntil([&] { return process.state() == QProcess::NotRunning; }, limit);
        return process.state() == QProcess::NotRunning ? process.exitCode() : -1;
    }
    QProcess process;
    QList<QByteArray> lines;  // as written, for the order of their keys
};

QByteArray offer(int port)
{
    return QByteArray("{\"op\":\"offer\",\"port\":") + QByteArray::number(port) + "}";
}

QByteArray withSdp(const char *op, const std::string &sdp)
{
    nlohmann::ordered_json command;
    command["op"] = op;
    command["sdp"] = sdp;
    return QByteArray::fromStdString(command.dump());
}

// Runs the exchange between an offering and an answering helper: offer, answer, confirm, and
// the two events that follow.
struct Exchange {
    nlohmann::json hostDescription;
    nlohmann::json guestDescription;
    nlohmann::json hostReady;
    nlohmann::json guestReady;
};

Exchange exchange(Helper &host, Helper &guest, int port)
{
    Exchange e;
    host.send(offer(port));
    e.hostDescription = host.next();
    guest.send(withSdp("answer", e.hostDescription.value("sdp", "")));
    e.guestDescription = guest.next();
    host.send(withSdp("confirm", e.guestDescription.value("sdp", "")));
    e.hostReady = host.next();
    e.guestReady = guest.next();
    return e;
}

// A lab of two namespaces for the test's lifetime.
class Lab {
public:
    explicit Lab(QStringList options = {})
    {
        name = QStringLiteral("ql%1").arg(getpid());
        QProcess up;
        up.start(sourceDir() + "/scripts/netlab", QStringList{"up", name} + options);
        up.waitForFinished(60000);
        ok = up.exitCode() == 0;
    }
    ~Lab()
    {
        QProcess down;
        down.start(sourceDir() + "/scripts/netlab", {"down", name});
        down.waitForFinished(60000);
    }
    QString a() const { return name + "-a"; }
    QString b() const { return name + "-b"; }
    QString name;
    bool ok = false;
};

// Runs python3 code inside a namespace.
std::unique_ptr<QProcess> python(const QString &ns, const QString &code)
{
    auto process = std::make_unique<QProcess>();
    process->start("ip", {"netns", "exec", ns, "python3", "-c", code});
    process->waitForStarted();
    return process;
}

const char *kEchoServer = R"(
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 7000)); s.listen(1)
print('listening', flush=True)
c, _ = s.accept()
while True:
    d = c.recv(65536)
    if not d: break
    c.sendall(d)
c.close()
)";

// The echo server on 127.0.0.1:7000 in the lab's first namespace, once it listens.
std::unique_ptr<QProcess> startEcho(const Lab &lab)
{
    auto echo = python(lab.a(), kEchoServer);
    if (!spinUntil([&] { return echo->canReadLine(); }))
        return nullptr;
    return echo;
}

// A self-signed certificate for 10.77.0.3 (coturn and the pairing service in the lab), written
// as lab.crt and lab.key into `dir`.
bool makeLabCertificate(const QTemporaryDir &dir)
{
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                              dir.filePath("lab.key"), "-out", dir.filePath("lab.crt"), "-days", "2", "-subj",
                              "/CN=10.77.0.3", "-addext", "subjectAltName=IP:10.77.0.3"});
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

} // namespace

TEST(P2pHelper, ContractWithoutNetwork)
{
    for (const QByteArray &input : {QByteArray(), QByteArray("not json\n"), QByteArray("\n")}) {
        Helper helper;
        helper.process.write(input);
        EXPECT_EQ(helper.finish(), 0) << input.constData();
        EXPECT_TRUE(helper.process.readAllStandardOutput().isEmpty());
        EXPECT_TRUE(helper.process.readAllStandardError().isEmpty());
    }
    struct Case {
        QByteArray line;
        QMap<QString, QString> env;
    };
    const QList<Case> failing = {
        {offer(0), {}},
        {offer(70000), {}},
        {"{\"op\":\"connect\"}", {}},
        {offer(5000), {{"QUELTO_STUN_URL", "stuns:stun.invalid:5349"}}},
        {offer(5000), {{"QUELTO_TURN_URL", "http://turn.invalid"}}},
    };
    for (const auto &c : failing) {
        Helper helper({}, c.env);
        helper.send(c.line);
        EXPECT_EQ(helper.waitExit(), 1) << c.line.constData();
        EXPECT_EQ(helper.process.readAllStandardOutput(), "{\"kind\":\"failed\"}\n") << c.line.constData();
        EXPECT_EQ(helper.process.readAllStandardError(), "Quelto connection ended\n");
        helper.finish();
    }
}

TEST(P2pHelper, OfferSideNeedsAConfirm)
{
    {
        Helper helper;
        helper.send(offer(65535));
        const auto description = helper.next();
        ASSERT_EQ(description.value("kind", ""), "description");
        EXPECT_EQ(description.value("sdp", "").rfind("v=0", 0), 0u);
        EXPECT_EQ(description.value("sdp", "").find("typ srflx"), std::string::npos) << "no STUN server, host candidates only";
        EXPECT_EQ(helper.finish(), 1) << "input closed after the description";
        EXPECT_EQ(helper.process.readAllStandardOutput(), "{\"kind\":\"failed\"}\n");
    }
    {
        Helper helper;
        helper.send(offer(5000));
        ASSERT_EQ(helper.next().value("kind", ""), "description");
        helper.send(withSdp("answer", "v=0\r\n"));
        EXPECT_EQ(helper.next().value("kind", ""), "failed");
        EXPECT_EQ(helper.waitExit(), 1);
    }
}

TEST(P2pHelper, TunnelBetweenTwoNamespaces)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    auto echo = startEcho(lab);
    ASSERT_TRUE(echo);

    Helper host(lab.a()), guest(lab.b());
    const auto e = exchange(host, guest, 7000);
    ASSERT_EQ(e.hostDescription.value("kind", ""), "description");
    ASSERT_EQ(e.guestDescription.value("kind", ""), "description");
    const auto &guestReady = e.guestReady;
    // The lines exactly as written: keys in their fixed order.
    ASSERT_EQ(host.lines.size(), 2);
    EXPECT_TRUE(host.lines[0].startsWith(R"({"kind":"description","sdp":"v=0\r\n)")) << host.lines[0].constData();
    EXPECT_EQ(host.lines[1], "{\"kind\":\"ready\",\"route\":\"direct\"}\n");
    ASSERT_EQ(guest.lines.size(), 2);
    EXPECT_TRUE(QRegularExpression(R"(^\{"kind":"ready","port":[1-9][0-9]*,"route":"direct"\}\n$)").match(guest.lines[1]).hasMatch())
        << guest.lines[1].constData();
    ASSERT_EQ(guestReady.value("kind", ""), "ready");
    EXPECT_EQ(guestReady.value("route", ""), "direct");
    const int port = guestReady.value("port", 0);
    ASSERT_GT(port, 0);

    auto client = python(lab.b(), QStringLiteral(R"(
import socket, threading
s = socket.create_connection(('127.0.0.1', %1))
data = bytes(range(256)) * 400
s.sendall(data[:100000])
got = b''
while len(got) < 100000:
    got += s.recv(65536)
print('100k', got == data[:100000], flush=True)
big = (bytes(range(251)) * 42000)[:10000000]
t = threading.Thread(target=lambda: s.sendall(big)); t.start()
got = bytearray()
while len(got) < len(big):
    got += s.recv(1 << 20)
t.join()
print('10MB', bytes(got) == big, flush=True)
try:
    socket.create_connection(('127.0.0.1', %1), timeout=2)
    print('second accepted', flush=True)
except OSError:
    print('second refused', flush=True)
s.close()
)")
                                                 .arg(port));
    ASSERT_TRUE(spinUntil([&] { return client->state() == QProcess::NotRunning; }, 120000ms));
    EXPECT_EQ(client->readAllStandardOutput(), "100k True\n10MB True\nsecond refused\n") << client->readAllStandardError().constData();
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(guest.waitExit(), 0);
    EXPECT_TRUE(host.process.readAllStandardError().isEmpty());
}

// Both local connections of the tunnel (the host's side to its program, the guest's side from
// its program) send small writes at once: an input line does not wait for the acknowledgement
// of the one before.
TEST(P2pHelper, TheLocalConnectionsSendWithoutDelay)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    auto echo = startEcho(lab);
    ASSERT_TRUE(echo);
    Helper host(lab.a()), guest(lab.b());
    const int port = exchange(host, guest, 7000).guestReady.value("port", 0);
    ASSERT_GT(port, 0);
    auto client = python(lab.b(), QStringLiteral(R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', %1))
s.sendall(b'x')
print(s.recv(1) == b'x', flush=True)
sys.stdin.read()
)").arg(port));
    ASSERT_TRUE(spinUntil([&] { return client->canReadLine(); }, 30000ms));
    EXPECT_EQ(client->readLine(), "True\n");
    // `ip netns exec` runs the helper in its own process: its descriptors are the helper's.
    for (Helper *helper : {&host, &guest}) {
        const auto sockets = connectedTcpSockets(int(helper->process.processId()));
        ASSERT_EQ(sockets.size(), 1) << (helper == &host ? "host" : "guest");
        EXPECT_TRUE(sockets[0].noDelay) << sockets[0].name.toStdString();
    }
    client->closeWriteChannel();
    EXPECT_TRUE(spinUntil([&] { return client->state() == QProcess::NotRunning; }, 30000ms));
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(guest.waitExit(), 0);
}

TEST(P2pHelper, EveryByteWrittenBeforeACloseArrives)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    // One side's local program writes everything at once and closes at once; the other side's
    // reads to the end. Both directions, sizes from a few messages to some megabytes.
    const QString writer = QStringLiteral(R"(
import random, socket, sys
data = random.Random(%1).randbytes(%1)
s = socket.create_connection(('127.0.0.1', int(sys.argv[1]))) if len(sys.argv) > 1 else None
if s is None:
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(('127.0.0.1', 7000)); l.listen(1); print('listening', flush=True)
    s, _ = l.accept()
s.sendall(data)
s.close()
)");
    const QString reader = QStringLiteral(R"(
import random, socket, sys
data = random.Random(%1).randbytes(%1)
s = socket.create_connection(('127.0.0.1', int(sys.argv[1]))) if len(sys.argv) > 1 else None
if s is None:
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(('127.0.0.1', 7000)); l.listen(1); print('listening', flush=True)
    s, _ = l.accept()
got = bytearray()
while True:
    d = s.recv(1 << 20)
    if not d: break
    got += d
print(len(got), bytes(got) == data, flush=True)
)");
    for (const bool hostWrites : {true, false}) {
        for (const int size : {40000, 100000, 3000000}) {
            SCOPED_TRACE(testing::Message() << (hostWrites ? "host" : "guest") << " writes " << size);
            const QString hostCode = (hostWrites ? writer : reader).arg(size);
            const QString guestCode = (hostWrites ? reader : writer).arg(size);
            QProcess hostProgram;
            hostProgram.start("ip", {"netns", "exec", lab.a(), "python3", "-c", hostCode});
            ASSERT_TRUE(spinUntil([&] { return hostProgram.canReadLine(); }));
            hostProgram.readLine();
            Helper host(lab.a()), guest(lab.b());
            const auto e = exchange(host, guest, 7000);
            ASSERT_EQ(e.guestReady.value("kind", ""), "ready");
            QProcess guestProgram;
            guestProgram.start("ip", {"netns", "exec", lab.b(), "python3", "-c", guestCode,
                                      QString::number(e.guestReady.value("port", 0))});
            QProcess &readerProgram = hostWrites ? guestProgram : hostProgram;
            ASSERT_TRUE(spinUntil([&] { return readerProgram.state() == QProcess::NotRunning; }, 60000ms));
            EXPECT_EQ(readerProgram.readAllStandardOutput(), QByteArray::number(size) + " True\n")
                << readerProgram.readAllStandardError().constData();
            EXPECT_EQ(host.waitExit(), 0);
            EXPECT_EQ(guest.waitExit(), 0);
            EXPECT_TRUE(host.process.readAllStandardOutput().isEmpty()) << "nothing after ready";
            EXPECT_TRUE(guest.process.readAllStandardOutput().isEmpty());
        }
    }
}

// The host's program listens on 7000 and runs `hostCode` on the accepted connection `s`; the
// guest's program connects through the guest helper's port and runs `guestCode` on `s`. `data`
// is the same random bytes on both sides.
struct Pair {
    std::unique_ptr<QProcess> hostProgram, guestProgram;
};

bool startPair(const Lab &lab, Helper &host, Helper &guest, const QString &hostCode, const QString &guestCode, int size, Pair &pair)
{
    const QString head = QStringLiteral(R"(
import random, socket, sys, time
data = random.Random(%1).randbytes(%1)
)")
                             .arg(size);
    pair.hostProgram = python(lab.a(), head + QStringLiteral(R"(
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('127.0.0.1', 7000)); l.listen(1); print('listening', flush=True)
s, _ = l.accept()
)") + hostCode);
    if (!spinUntil([&] { return pair.hostProgram->canReadLine(); }))
        return false;
    pair.hostProgram->readLine();
    const auto e = exchange(host, guest, 7000);
    if (e.guestReady.value("kind", "") != "ready")
        return false;
    pair.guestProgram = python(lab.b(), head + QStringLiteral("s = socket.create_connection(('127.0.0.1', %1))\n")
                                                   .arg(e.guestReady.value("port", 0)) + guestCode);
    return true;
}

// Reads to the end and says how it ended: "eof" with the count and whether the bytes are a
// prefix of `data`, or "reset".
const char *kReadToTheEnd = R"(
got = bytearray()
try:
    while True:
        d = s.recv(1 << 20)
        if not d: break
        got += d
    print('eof', len(got), bytes(got) == data[:len(got)], flush=True)
except ConnectionResetError:
    print('reset', flush=True)
)";

TEST(P2pHelper, ASlowReaderGetsEverythingAndTheSenderWaitsForIt)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    // The host's program writes 12 MB and closes at once; the guest's reads nothing for 8 s.
    constexpr int kSize = 12 << 20;
    Helper host(lab.a()), guest(lab.b());
    Pair pair;
    ASSERT_TRUE(startPair(lab, host, guest, "s.sendall(data)\ns.close()\n", QStringLiteral("time.sleep(8)\n") + kReadToTheEnd,
                          kSize, pair));
    ASSERT_TRUE(spinUntil([&] { return pair.guestProgram->state() == QProcess::NotRunning; }, 120000ms));
    EXPECT_EQ(pair.guestProgram->readAllStandardOutput(), QByteArray("eof ") + QByteArray::number(kSize) + " True\n");
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(guest.waitExit(), 0);
}

// A pair whose host program has sent `size` bytes and keeps its connection open, and whose guest
// program has them all and reads on to the end ("all", then kReadToTheEnd's verdict).
bool startDeliveredPair(Lab &lab, Helper &host, Helper &guest, int size, Pair &pair)
{
    if (!startPair(lab, host, guest, "s.sendall(data)\ntime.sleep(60)\n",
                   QStringLiteral("got = 0\nwhile got < len(data): got += len(s.recv(1 << 20))\nprint('all', flush=True)\n")
                       + kReadToTheEnd,
                   size, pair))
        return false;
    return spinUntil([&] { return pair.guestProgram->canReadLine(); }, 60000ms) && pair.guestProgram->readLine() == "all\n";
}

TEST(P2pHelper, ACutTunnelIsAnErrorForTheLocalProgramNeverACleanEnd)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    // The host's program writes and keeps its connection open; the host's helper is stopped
    // (its input closed) while the guest's program still waits for more.
    constexpr int kSize = 2 << 20;
    Helper host(lab.a()), guest(lab.b());
    Pair pair;
    ASSERT_TRUE(startDeliveredPair(lab, host, guest, kSize, pair));
    EXPECT_EQ(host.finish(), 1);
    ASSERT_TRUE(spinUntil([&] { return pair.guestProgram->state() == QProcess::NotRunning; }, 60000ms));
    EXPECT_EQ(pair.guestProgram->readAllStandardOutput(), "reset\n") << "the cut looked like the end of the data";
    EXPECT_EQ(guest.waitExit(), 1);
    pair.hostProgram->kill();
}

TEST(P2pHelper, AnOtherSideThatVanishesWithoutAWordEndsTheTunnelAsCut)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    // The host's helper is killed in the middle of a session: nothing more is sent from there,
    // no end and no abort. The guest's side must not wait for it forever (the channel itself
    // never closes): its connectivity checks go unanswered and its program gets a reset.
    constexpr int kSize = 64 << 10;
    Helper host(lab.a()), guest(lab.b());
    Pair pair;
    ASSERT_TRUE(startDeliveredPair(lab, host, guest, kSize, pair));
    host.process.kill();
    ASSERT_TRUE(spinUntil([&] { return pair.guestProgram->state() == QProcess::NotRunning; }, 15000ms))
        << "the guest still waits for a host that is gone";
    EXPECT_EQ(pair.guestProgram->readAllStandardOutput(), "reset\n") << "a vanished peer looked like the end of the data";
    EXPECT_EQ(guest.waitExit(), 1);
    pair.hostProgram->kill();
}

TEST(P2pHelper, AfterItsOwnEndTheLocalProgramStillGetsWhatTheOtherSideSent)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    // The host's program sends 1.2 MB and reads until the end; the guest's program reads nothing
    // for 2 s, so most of it waits in the guest's helper, then ends its side and reads on.
    constexpr int kSize = 1258291;
    Helper host(lab.a()), guest(lab.b());
    Pair pair;
    ASSERT_TRUE(startPair(lab, host, guest, "s.sendall(data)\nwhile s.recv(65536): pass\ns.close()\n",
                          QStringLiteral("time.sleep(2)\ns.shutdown(socket.SHUT_WR)\n") + kReadToTheEnd, kSize, pair));
    ASSERT_TRUE(spinUntil([&] { return pair.guestProgram->state() == QProcess::NotRunning; }, 60000ms));
    EXPECT_EQ(pair.guestProgram->readAllStandardOutput(), QByteArray("eof ") + QByteArray::number(kSize) + " True\n");
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(guest.waitExit(), 0);
}

// The resident memory of a process, in bytes.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

TEST(P2pHelper, ALocalProgramThatStopsReadingSlowsTheOtherSide)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    constexpr int kSize = 64 << 20;
    auto hostProgram = python(lab.a(), QStringLiteral(R"(
import socket
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('127.0.0.1', 7000)); l.listen(1); print('listening', flush=True)
s, _ = l.accept()
s.sendall(bytes(range(256)) * (%1 // 256))
s.close()
)")
                                                   .arg(kSize));
    ASSERT_TRUE(spinUntil([&] { return hostProgram->canReadLine(); }));
    Helper host(lab.a()), guest(lab.b());
    const auto e = exchange(host, guest, 7000);
    ASSERT_EQ(e.guestReady.value("kind", ""), "ready");
    const qint64 before = residentBytes(guest.process.processId());
    // The guest's program connects and reads nothing for a while, then everything.
    auto guestProgram = python(lab.b(), QStringLiteral(R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', %1))
print('connected', flush=True)
sys.stdin.readline()
got = 0
ok = True
expected = bytes(range(256)) * 4096
while True:
    d = s.recv(1 << 20)
    if not d: break
    got += len(d)
print(got, flush=True)
)")
                                                    .arg(e.guestReady.value("port", 0)));
    ASSERT_TRUE(spinUntil([&] { return guestProgram->canReadLine(); }));
    guestProgram->readLine();
    // Long enough for the host to send all of it many times over on this link.
    spinUntil([] { return false; }, 4000ms);
    const qint64 during = residentBytes(guest.process.processId());
    guestProgram->write("go\n");
    ASSERT_TRUE(spinUntil([&] { return guestProgram->state() == QProcess::NotRunning; }, 120000ms));
    EXPECT_EQ(guestProgram->readAllStandardOutput().trimmed(), QByteArray::number(kSize));
    EXPECT_LT(during - before, 32 << 20) << "the helper held what its program did not read";
    EXPECT_EQ(guest.waitExit(), 0);
    EXPECT_EQ(host.waitExit(), 0);
}

TEST(P2pHelper, AStunServerThatNeverAnswersCostsFiveSeconds)
{
    // A STUN address where packets are taken and never answered.
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress(QHostAddress::LocalHost), 0));
    Helper helper({}, {{"QUELTO_STUN_URL", QStringLiteral("stun:127.0.0.1:%1").arg(silent.localPort())}});
    QElapsedTimer clock;
    clock.start();
    helper.send(offer(5000));
    const auto description = helper.next(20000ms);
    EXPECT_EQ(description.value("kind", ""), "description");
    EXPECT_NE(description.value("sdp", "").find("typ host"), std::string::npos);
    EXPECT_GE(clock.elapsed(), 4500);
    EXPECT_LT(clock.elapsed(), 8000) << "host candidates go out once the STUN server had 5 seconds";
}

TEST(P2pHelper, AStablePairIsCheckedEveryTwoSeconds)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    auto echo = startEcho(lab);
    ASSERT_TRUE(echo);
    Helper host(lab.a()), guest(lab.b());
    const auto e = exchange(host, guest, 7000);
    ASSERT_EQ(e.guestReady.value("kind", ""), "ready");
    // An idle session holds the tunnel open while the link is watched.
    auto idle = python(lab.b(), QStringLiteral(R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', %1))
print('connected', flush=True)
sys.stdin.readline()
)")
                                            .arg(e.guestReady.value("port", 0)));
    ASSERT_TRUE(spinUntil([&] { return idle->canReadLine(); }));
    spinUntil([] { return false; }, 3000ms);  // past the first checks, which come faster
    // The STUN binding requests on the lab link, by flow, with their times.
    auto watch = python(lab.a(), QStringLiteral(R"(
import collections, socket, struct, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(3))
s.settimeout(0.2)
end = time.monotonic() + 11
flows = collections.defaultdict(list)
while time.monotonic() < end:
    try:
        frame = s.recv(65535)
    except socket.timeout:
        continue
    kind = struct.unpack('!H', frame[12:14])[0]
    if kind == 0x0800 and frame[23] == 17:
        ends, udp = (frame[26:30], frame[30:34]), 14 + (frame[14] & 15) * 4
    elif kind == 0x86DD and frame[20] == 17:
        ends, udp = (frame[22:38], frame[38:54]), 54
    else:
        continue
    payload = frame[udp + 8:]
    if payload[0:2] == b'\x00\x01' and payload[4:8] == b'\x21\x12\xa4\x42':
        flows[ends + (frame[udp:udp + 4],)].append(time.monotonic())
times = max(flows.values(), key=len)
gaps = sorted(b - a for a, b in zip(times, times[1:]))
print('%.2f' % gaps[len(gaps) // 2], flush=True)
)"));
    ASSERT_TRUE(spinUntil([&] { return watch->state() == QProcess::NotRunning; }, 30000ms));
    bool ok = false;
    const double median = watch->readAllStandardOutput().trimmed().toDouble(&ok);
    ASSERT_TRUE(ok) << watch->readAllStandardError().constData();
    EXPECT_NEAR(median, 2.0, 0.25) << "seconds between checks of the selected pair";
    idle->write("\n");
}

TEST(P2pHelper, RelayRouteThroughTurnWhenDirectTrafficIsBlocked)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    QTemporaryDir dir;
    ASSERT_TRUE(makeLabCertificate(dir));
    Lab lab({"--turn", dir.filePath("lab.crt"), dir.filePath("lab.key"), "--block"});
    ASSERT_TRUE(lab.ok);
    // TURN over UDP, and over TLS with the lab's own certificate trusted through the CA file.
    for (const QString &url : {QStringLiteral("turn:10.77.0.3:3478"), QStringLiteral("turns:10.77.0.3:5349?transport=tcp")}) {
        SCOPED_TRACE(url.toStdString());
        auto echo = startEcho(lab);
        ASSERT_TRUE(echo);
        const QMap<QString, QString> turn{{"QUELTO_STUN_URL", "stun:10.77.0.3:3478"},
                                          {"QUELTO_TURN_URL", url},
                                          {"QUELTO_TURN_USER", "quelto"},
                                          {"QUELTO_TURN_PASSWORD", "lab-secret"},
                                          {"QUELTO_TURN_CA_FILE", dir.filePath("lab.crt")}};
        Helper host(lab.a(), turn), guest(lab.b(), turn);
        const auto e = exchange(host, guest, 7000);
        ASSERT_EQ(e.hostDescription.value("kind", ""), "description");
        EXPECT_NE(e.hostDescription.value("sdp", "").find("typ relay"), std::string::npos);
        EXPECT_EQ(e.hostReady.dump(), R"({"kind":"ready","route":"relay"})");
        const auto &guestReady = e.guestReady;
        EXPECT_EQ(guestReady.value("route", ""), "relay");
        auto client = python(lab.b(), QStringLiteral(R"(
import socket
s = socket.create_connection(('127.0.0.1', %1))
s.sendall(b'through the relay')
print(s.recv(100).decode(), flush=True)
s.close()
)")
                                                     .arg(guestReady.value("port", 0)));
        ASSERT_TRUE(spinUntil([&] { return client->state() == QProcess::NotRunning; }, 60000ms));
        EXPECT_EQ(client->readAllStandardOutput(), "through the relay\n");
        EXPECT_EQ(host.waitExit(), 0);
    }
}

TEST(P2pHelper, AnswerSideGivesUpWhenNobodyConnects)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    auto echo = startEcho(lab);
    ASSERT_TRUE(echo);
    Helper host(lab.a()), guest(lab.b());
    ASSERT_EQ(exchange(host, guest, 7000).guestReady.value("kind", ""), "ready");
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(guest.next(20000ms).value("kind", ""), "failed");
    EXPECT_GE(clock.elapsed(), 9500);
    EXPECT_EQ(guest.waitExit(), 1);
}

TEST(P2pHelper, PeerBridgeDrivesTheRealHelper)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    Lab lab;
    ASSERT_TRUE(lab.ok);
    auto echo = startEcho(lab);
    ASSERT_TRUE(echo);
    // The bridges start the helper through `ip netns exec`, each in its own namespace.
    QTemporaryDir dir;
    for (const QString &side : {QStringLiteral("a"), QStringLiteral("b")}) {
        QFile wrapper(dir.filePath(side));
        wrapper.open(QIODevice::WriteOnly);
        wrapper.write(QStringLiteral("#!/bin/sh\nexec ip netns exec %1-%2 %3\n").arg(lab.name, side, helperPath()).toUtf8());
        wrapper.close();
        wrapper.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    }
    const QMap<QString, QString> env{{"QUELTO_STUN_URL", ""}};
    auto host = core::runToEnd(PeerBridge::start(dir.filePath("a"), env));
    auto guest = core::runToEnd(PeerBridge::start(dir.filePath("b"), env));
    const QString offerSdp = core::runToEnd(host->offer(7000));
    const QString answerSdp = core::runToEnd(guest->answer(offerSdp));
    host->confirm(answerSdp);
    const PeerRoute hostRoute = core::runToEnd(host->ready());
    const PeerRoute guestRoute = core::runToEnd(guest->ready());
    EXPECT_EQ(hostRoute.port, 0);
    EXPECT_FALSE(hostRoute.relayed);
    EXPECT_GT(guestRoute.port, 0);
    EXPECT_FALSE(guestRoute.relayed);
    host->close();
    guest->close();
}

namespace {

struct RoadOutcome {
    QByteArray host;
    QByteArray guest;
};

// Host and guest each run in their own namespace and meet through the service in the third.
RoadOutcome pairingRoad(bool blockDirect)
{
    RoadOutcome outcome;
    QTemporaryDir dir;
    if (!makeLabCertificate(dir))
        return outcome;
    QStringList options{"--turn", dir.filePath("lab.crt"), dir.filePath("lab.key")};
    if (blockDirect)
        options << "--block";
    Lab lab(options);
    if (!lab.ok)
        return outcome;
    QProcess service;
    service.start("ip", {"netns", "exec", lab.name + "-t", QCoreApplication::applicationDirPath() + "/quelto-pairing",
                         "--listen", "10.77.0.3", "--port", "8443", "--tls-cert", dir.filePath("lab.crt"), "--tls-key",
                         dir.filePath("lab.key")});
    spinUntil([&] { return service.canReadLine(); });
    const QString via = "https://10.77.0.3:8443";
    const QString code = PairInvite::issue(serviceAddress(via)).code();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUELTO_STUN_URL", blockDirect ? "stun:10.77.0.3:3478" : "");
    if (blockDirect) {
        env.insert("QUELTO_TURN_URL", "turn:10.77.0.3:3478");
        env.insert("QUELTO_TURN_USER", "quelto");
        env.insert("QUELTO_TURN_PASSWORD", "lab-secret");
    } else {
        env.remove("QUELTO_TURN_URL");
    }
    const QString peer = QCoreApplication::applicationDirPath() + "/pairing_peer";
    QProcess host, guest;
    host.setProcessEnvironment(env);
    guest.setProcessEnvironment(env);
    host.start("ip", {"netns", "exec", lab.a(), peer, "host", via, code, dir.filePath("lab.crt")});
    spinUntil([&] { return host.canReadLine() || host.state() == QProcess::NotRunning; });
    guest.start("ip", {"netns", "exec", lab.b(), peer, "guest", via, code, dir.filePath("lab.crt")});
    spinUntil([&] { return host.state() == QProcess::NotRunning && guest.state() == QProcess::NotRunning; }, 120000ms);
    outcome.host = host.readAllStandardOutput();
    outcome.guest = guest.readAllStandardOutput();
    host.kill();
    guest.kill();
    service.kill();
    service.waitForFinished();
    return outcome;
}

} // namespace

TEST(PairingRoad, DirectBetweenNamespaces)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    const auto outcome = pairingRoad(false);
    EXPECT_TRUE(outcome.host.contains("route 设备直连")) << outcome.host.constData();
    EXPECT_TRUE(outcome.host.contains("input click 5000 5000")) << outcome.host.constData();
    EXPECT_TRUE(outcome.host.contains("closed"));
    EXPECT_TRUE(outcome.guest.contains("route 设备直连")) << outcome.guest.constData();
    EXPECT_TRUE(outcome.guest.contains("state controlling\nframes\n")) << outcome.guest.constData();
}

TEST(PairingRoad, TurnRelayWhenDirectTrafficIsBlocked)
{
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    const auto outcome = pairingRoad(true);
    EXPECT_TRUE(outcome.host.contains("route TURN 中继")) << outcome.host.constData();
    EXPECT_TRUE(outcome.guest.contains("route TURN 中继")) << outcome.guest.constData();
    EXPECT_TRUE(outcome.guest.contains("frames")) << outcome.guest.constData();
}
