// The pairing service's own parsers of outside input, the client address behind a trusted
// proxy, the operators' figures and the graceful stop.
#include "pairing-service/client_address.h"
#include "pairing-service/upgrade_request.h"
#include "core/websocket_frames.h"
#include "pairing/pair_invite.h"
#include "support/pairing_service.h"
#include "support/raw_websocket.h"
#include "support/support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <signal.h>

using namespace quelto;
using namespace quelto::pairing;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

// Thirty-two lower-case hex digits; the rows below show that upper case or 31 digits is answered
// as not found.
const QByteArray kRoom = "0123456789abcdef0123456789abcdef";

QByteArray request(const QByteArray &line, const QByteArray &headers = {})
{
    // The request line comes without its line end, while each extra header must bring its own CR
    // LF, because the last one appended here closes the head. Connection lists two tokens, so the
    // parser has to find Upgrade within a list.
    return line + "\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        + headers + "\r\n";
}

// A client frame with a mask of its own, so that unmasking is exercised.
QByteArray masked(quint8 first, const QByteArray &payload, bool mask = true)
{
    // The caller gives the frame's whole first byte and so can build illegal ones: 0x81 is a final
    // text, 0x09 a ping without the final bit, 0xC1 a text with a reserved bit set. Without mask
    // the frame has the service's form.
    QByteArray frame;
    frame.append(char(first));
    const char bit = mask ? char(0x80) : char(0);
    if (payload.size() < 126) {
        frame.append(char(bit | payload.size()));
    } else {
        frame.append(char(bit | 126));
        // The high byte goes first: 300 is written as 01 2C after the marker 126. Sizes above
        // 65535 do not fit this form.
        frame.append(char(payload.size() >> 8));
        frame.append(char(payload.size() & 0xFF));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (mask)
        frame.append(key, 4);
    // The key repeats every four bytes, and applying the same XOR again restores the payload.
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame.append(mask ? char(payload[i] ^ key[i % 4]) : payload[i]);
    return frame;
}

} // namespace

TEST(PairingServiceParsers, UpgradeRequests)
{
    using S = UpgradeRequest::Status;
    struct Case {
        const char *name;
        QByteArray bytes;
        S status;
    };
    const QByteArray host = request("GET /v1/host/" + kRoom + " HTTP/1.1");
    // A wrong method or a broken handshake is a bad request; a sound handshake for some other path
    // is not found. The TLS row gives its length because the bytes include a NUL, at which the
    // plain constructor would stop. Of the two heads beyond 8192 bytes, the one without an end
    // must be refused rather than waited for.
    const Case cases[] = {
        {"a host's upgrade", host, S::upgrade},
        {"a guest's upgrade", request("GET /v1/join/" + kRoom + " HTTP/1.1"), S::upgrade},
        {"half a request", host.left(40), S::incomplete},
        {"a TLS hello on the plain port", QByteArray("\x16\x03\x01\x02\x00", 5), S::badRequest},
        {"POST", request("POST /v1/host/" + kRoom + " HTTP/1.1"), S::badRequest},
        {"another path", request("GET /v1/host/" + kRoom + "/x HTTP/1.1"), S::notFound},
        {"an upper-case room", request("GET /v1/host/" + kRoom.toUpper() + " HTTP/1.1"), S::notFound},
        {"a short room", request("GET /v1/join/" + kRoom.left(31) + " HTTP/1.1"), S::notFound},
        {"no version", request("GET /v1/host/" + kRoom + " HTTP/1.1").replace("Sec-WebSocket-Version: 13\r\n", ""),
         S::badRequest},
        {"no key", request("GET /v1/host/" + kRoom + " HTTP/1.1").replace("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", ""),
         S::badRequest},
        {"a key of 15 bytes", request("GET /v1/host/" + kRoom + " HTTP/1.1").replace("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25j"),
         S::badRequest},
        {"a key that is no base64", request("GET /v1/host/" + kRoom + " HTTP/1.1").replace("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25j!Q=="),
         S::badRequest},
        {"a key of 17 bytes", request("GET /v1/host/" + kRoom + " HTTP/1.1").replace("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZTE="),
         S::badRequest},
        {"a head without end beyond 8 KiB", "GET /v1/host/" + kRoom + " HTTP/1.1\r\nX: " + QByteArray(9000, 'a'), S::tooLarge},
        {"a whole head beyond 8 KiB", request("GET /v1/host/" + kRoom + " HTTP/1.1", "X: " + QByteArray(9000, 'a') + "\r\n"),
         S::tooLarge},
    };
    for (const Case &c : cases) {
        const UpgradeRequest parsed = parseUpgradeRequest(c.bytes);
        EXPECT_EQ(parsed.status, c.status) << c.name;
    }

    const QByteArray head = request("GET /v1/host/" + kRoom + " HTTP/1.1", "Authorization: Bearer k1\r\nX-Real-IP: 192.0.2.9\r\n"
                                                                          "X-Forwarded-For: 10.0.0.1, 192.0.2.9\r\n");
    // A frame right behind the head is not part of it.
    const UpgradeRequest parsed = parseUpgradeRequest(head + "\x81\x85");
    ASSERT_EQ(parsed.status, S::upgrade);
    EXPECT_TRUE(parsed.host);
    EXPECT_EQ(parsed.room, kRoom);
    EXPECT_EQ(parsed.accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // the protocol's own example
    EXPECT_EQ(parsed.authorization, "Bearer k1");
    EXPECT_EQ(parsed.realIp, "192.0.2.9");
    EXPECT_EQ(parsed.forwardedFor, "10.0.0.1, 192.0.2.9");
    // This count tells the caller where the next bytes begin; the two bytes put behind the head
    // must stay outside it, or the start of the first frame would be lost.
    EXPECT_EQ(parsed.consumed, head.size());
}

TEST(PairingServiceParsers, WebSocketFramesBothWays)
{
    using core::WebSocketFrame;
    using S = WebSocketFrame::Status;
    struct Case {
        const char *name;
        QByteArray bytes;
        bool fromClient;  // as the service reads a client's frames, or the app the service's
        S status;
        // Opcode and payload are compared only in complete rows; elsewhere they merely fill the
        // table.
        quint8 opcode;
        QByteArray payload;
    };
    const QByteArray big(300, 'b');
    // 82 is a final binary frame; in ff the top bit says masked and the remaining 127 announces an
    // eight-byte length. The four bytes added are the mask key, so the header is whole and only
    // the payload is lacking.
    const QByteArray eight = QByteArray::fromHex("82ff0000000000000400") + QByteArray(4, '\0');  // 1024 in 64 bits
    // The limit is 1024 * 1024, or 0x100000, so a length of 0x100001 is one byte over and must be
    // refused from the header, before the payload arrives. The masked hello is 2 + 4 + 5 bytes, so
    // left(4) ends inside the key; the 300-byte frame has an 8-byte header, so left(100) holds 92
    // payload bytes. A ping may carry 125 bytes at most and may not be split.
    const Case cases[] = {
        {"a text", masked(0x81, "hello"), true, S::complete, 0x1, "hello"},
        {"a 300-byte binary (16-bit length)", masked(0x82, big), true, S::complete, 0x2, big},
        {"an empty ping", masked(0x89, {}), true, S::complete, 0x9, {}},
        {"one byte", masked(0x81, "hello").left(1), true, S::incomplete, 0x1, {}},
        {"a header without its mask", masked(0x81, "hello").left(4), true, S::incomplete, 0x1, {}},
        {"half the payload", masked(0x82, big).left(100), true, S::incomplete, 0x2, {}},
        {"a 64-bit length within the limit, no payload yet", eight, true, S::incomplete, 0x2, {}},
        {"unmasked from a client", masked(0x81, "hello", false), true, S::invalid, 0x1, {}},
        {"a reserved bit", masked(0xC1, "hello"), true, S::invalid, 0x1, {}},
        {"a 126-byte ping", masked(0x89, QByteArray(126, 'p')), true, S::invalid, 0x9, {}},
        {"a fragmented ping", masked(0x09, "p"), true, S::invalid, 0x9, {}},
        {"beyond the message limit", QByteArray::fromHex("82ff0000000000100001") + QByteArray(4, '\0'), true, S::invalid, 0x2, {}},
        {"a length with the top bit set", QByteArray::fromHex("82ff8000000000000000") + QByteArray(4, '\0'), true, S::invalid, 0x2, {}},
        {"the service's text", masked(0x81, "waiting", false), false, S::complete, 0x1, "waiting"},
        {"the service's 300 bytes, half there", masked(0x82, big, false).left(150), false, S::incomplete, 0x2, {}},
        {"masked from the service", masked(0x81, "paired"), false, S::invalid, 0x1, {}},
        {"the service beyond the limit", QByteArray::fromHex("827f0000000000100001"), false, S::invalid, 0x2, {}},
    };
    for (const Case &c : cases) {
        // The last argument picks the mask rule: a client's frame must be masked and the service's
        // must not, and a breach is invalid either way.
        const WebSocketFrame frame = core::parseWebSocketFrame(c.bytes, 1024 * 1024, c.fromClient);
        EXPECT_EQ(frame.status, c.status) << c.name;
        if (frame.status == S::complete) {
            EXPECT_EQ(frame.opcode, c.opcode) << c.name;
            EXPECT_EQ(frame.payload, c.payload) << c.name;
            EXPECT_EQ(frame.consumed, c.bytes.size()) << c.name;
        }
    }
    // Two frames back to back: the first is read, the second left.
    const QByteArray two = masked(0x81, "one") + masked(0x81, "two");
    const WebSocketFrame first = core::parseWebSocketFrame(two, 1024, true);
    ASSERT_EQ(first.status, S::complete);
    EXPECT_EQ(core::parseWebSocketFrame(two.mid(first.consumed), 1024, true).payload, "two");
    // Frames of the service: the three length forms.
    EXPECT_EQ(core::webSocketFrameHeader(0x2, 125).toHex(), "827d");
    EXPECT_EQ(core::webSocketFrameHeader(0x2, 126).toHex(), "827e007e");
    // 70000 is 0x11170, too big for 16 bits, so the marker 7f and eight length bytes are used.
    EXPECT_EQ(core::webSocketFrameHeader(0x1, 70000).toHex(), "817f0000000000011170");
    // A client's frames, masked, read back whole at every length form.
    for (const qsizetype size : {0, 125, 126, 70000}) {
        const QByteArray payload = QByteArray(size, Qt::Uninitialized).fill('q');
        const QByteArray frame = core::maskedWebSocketFrame(0x2, payload, 0xA1B2C3D4);
        // No byte of the key is zero, so every masked byte differs from its original. An empty
        // payload has nothing to differ, hence the condition.
        if (size > 0)
            EXPECT_NE(frame.right(size), payload) << "not masked";
        const WebSocketFrame read = core::parseWebSocketFrame(frame, 1024 * 1024, true);
        EXPECT_EQ(read.status, S::complete) << size;
        EXPECT_EQ(read.payload, payload) << size;
    }
}

TEST(PairingServiceParsers, ClientAddressFromATrustedProxy)
{
    struct Case {
        QByteArray realIp, forwardedFor;
        const char *client;  // empty: none
    };
    // X-Real-IP wins whenever it holds an address, and X-Forwarded-For is the fallback. Of a list
    // only the last entry counts: with junk there the answer is none, not the address before it.
    // Brackets are taken off, an IPv4 address mapped into IPv6 comes out as plain IPv4, and an
    // address with a zone such as %eth0 is refused.
    const Case cases[] = {
        {"192.0.2.9", "", "192.0.2.9"},
        {"", "192.0.2.9", "192.0.2.9"},
        // The proxy appends the address it saw; what came before is the client's own word.
        {"", "203.0.113.66, 192.0.2.9", "192.0.2.9"},
        {"192.0.2.9", "203.0.113.66", "192.0.2.9"},
        {"2001:db8::7", "", "2001:db8::7"},
        {"[2001:db8::7]", "", "2001:db8::7"},
        {"::ffff:192.0.2.9", "", "192.0.2.9"},
        {"not an address", "192.0.2.9", "192.0.2.9"},
        {"", "192.0.2.9, junk", ""},
        {"", "", ""},
        {"fe80::1%eth0", "", ""},
    };
    for (const Case &c : cases) {
        const auto client = forwardedClient(c.realIp, c.forwardedFor);
        if (*c.client)
            EXPECT_EQ(client ? client->toString().toStdString() : "none", c.client) << c.realIp.data() << " | " << c.forwardedFor.data();
        else
            EXPECT_FALSE(client) << c.realIp.data() << " | " << c.forwardedFor.data();
    }

    TrustedProxies proxies;
    EXPECT_TRUE(proxies.add("127.0.0.1"));
    EXPECT_TRUE(proxies.add("10.1.0.0/16"));
    EXPECT_TRUE(proxies.add("::1"));
    // An IPv4 prefix ends at 32, so 99 is refused; a host name is refused too.
    EXPECT_FALSE(proxies.add("10.1.0.0/99"));
    EXPECT_FALSE(proxies.add("nginx.local"));
    EXPECT_TRUE(proxies.contains(QHostAddress("127.0.0.1")));
    // A socket that serves both families reports IPv4 peers in this mapped form, so it has to
    // match the IPv4 entry.
    EXPECT_TRUE(proxies.contains(QHostAddress("::ffff:127.0.0.1")));
    EXPECT_TRUE(proxies.contains(QHostAddress("10.1.200.3")));
    EXPECT_TRUE(proxies.contains(QHostAddress("::1")));
    EXPECT_FALSE(proxies.contains(QHostAddress("127.0.0.2")));
    EXPECT_FALSE(proxies.contains(QHostAddress("10.2.0.1")));
}

TEST(PairingServiceProxies, BehindATrustedProxyEachClientIsCountedByItsOwnAddress)
{
    PairingService service({"--per-address", "1", "--trusted-proxy", "127.0.0.1"});
    ASSERT_GT(service.port, 0);
    // Rooms are issued anew for each connection up to the refusal, so that the refusal comes from
    // the address limit and not from a taken room.
    const QString room = PairInvite::issue(service.address()).room();
    RawWebSocket a, b, c, plain, again;
    ASSERT_TRUE(a.open(service.port, room, "host", "X-Real-IP: 192.0.2.1\r\n")) << a.status.data();
    // Another client behind the same proxy has a place of its own.
    ASSERT_TRUE(b.open(service.port, PairInvite::issue(service.address()).room(), "host",
                       "X-Forwarded-For: 192.0.2.2\r\n"))
        << b.status.data();
    // The same client twice is over its limit of one.
    EXPECT_FALSE(c.open(service.port, PairInvite::issue(service.address()).room(), "host", "X-Real-IP: 192.0.2.1\r\n"));
    // The client is known only once the head has been read, so this refusal is an HTTP answer.
    EXPECT_EQ(c.status, "HTTP/1.1 429 Too Many Requests");
    // A request that names no client counts as the proxy's own.
    EXPECT_TRUE(plain.open(service.port, PairInvite::issue(service.address()).room()));
    // A place freed by a client that left can be taken again.
    a.socket.abort();
    // The service learns of the abort in its own time, so the attempt is repeated until the place
    // is free. Each try uses a fresh socket that goes with the lambda.
    EXPECT_TRUE(spinUntil([&] {
        RawWebSocket next;
        return next.open(service.port, room, "host", "X-Real-IP: 192.0.2.1\r\n");
    }, 3000ms));
}

TEST(PairingServiceProxies, AForgedHeaderFromAnUntrustedClientIsIgnored)
{
    // Here the trusted address is not the one the test connects from, so both connections compete
    // for the single place of 127.0.0.1.
    PairingService service({"--per-address", "1", "--trusted-proxy", "10.9.9.9"});
    ASSERT_GT(service.port, 0);
    RawWebSocket first, second;
    ASSERT_TRUE(first.open(service.port, PairInvite::issue(service.address()).room(), "host", "X-Real-IP: 192.0.2.1\r\n"));
    // Counted as 127.0.0.1 at accept, whatever it says: turned away before its request.
    EXPECT_FALSE(second.open(service.port, PairInvite::issue(service.address()).room(), "host",
                             "X-Real-IP: 192.0.2.2\r\nX-Forwarded-For: 192.0.2.2\r\n"));
    EXPECT_TRUE(second.status.isEmpty()) << second.status.data();
}


TEST(PairingServiceMetrics, TheFiguresOfAKnownSequenceAndNoRoomOrAddress)
{
    PairingService service({"--metrics-port", "0", "--capacity", "2"});
    ASSERT_GT(service.metricsPort, 0);
    const QString paired = PairInvite::issue(service.address()).room();
    const QString waiting = PairInvite::issue(service.address()).room();
    const QString unknown = PairInvite::issue(service.address()).room();
    RawWebSocket host, guest, waitingHost, busy, offline, full;
    // The order matters: two rooms must be held before a third is asked for, and the paired room
    // must have its host before a second host tries it.
    ASSERT_TRUE(host.open(service.port, paired));
    ASSERT_TRUE(guest.open(service.port, paired, "join"));
    ASSERT_TRUE(waitingHost.open(service.port, waiting));
    ASSERT_TRUE(busy.open(service.port, paired));  // a second host for a taken room
    ASSERT_TRUE(offline.open(service.port, unknown, "join"));
    ASSERT_TRUE(full.open(service.port, unknown));  // a third room beyond the capacity of two
    // These three refused clients still get their upgrade, which is why the opens above succeed,
    // and are closed afterwards.
    EXPECT_TRUE(busy.closedByPeer());
    EXPECT_TRUE(offline.closedByPeer());
    EXPECT_TRUE(full.closedByPeer());
    host.send(0x82, QByteArray(1000, 'h'));
    guest.send(0x82, QByteArray(300, 'g'));
    // Seven bytes of text on top of 300 binary make the 307 awaited below: both kinds count, and
    // by payload without frame headers.
    guest.send(0x81, "seven b");
    QByteArray metrics;
    // Relaying happens in another process, so the figures are fetched until the guest's total is
    // right; the last reply serves the checks below.
    ASSERT_TRUE(spinUntil([&] {
        metrics = httpGet(service.metricsPort, "/metrics");
        return metrics.contains("quelto_pairing_relayed_bytes_total{direction=\"guest_to_host\"} 307\n");
    }, 5000ms)) << metrics.data();
    EXPECT_TRUE(metrics.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(metrics.contains("Content-Type: text/plain; version=0.0.4"));
    // The line end in each pattern keeps a value of 1 from matching 10 or 12. Figures that are
    // still zero must be listed as well.
    for (const char *line : {"quelto_pairing_rooms_waiting 1\n", "quelto_pairing_pairings_active 1\n",
                             "quelto_pairing_relayed_bytes_total{direction=\"host_to_guest\"} 1000\n",
                             "quelto_pairing_refusals_total{word=\"busy\"} 1\n",
                             "quelto_pairing_refusals_total{word=\"full\"} 1\n",
                             "quelto_pairing_refusals_total{word=\"offline\"} 1\n",
                             "quelto_pairing_refusals_total{word=\"unauthorized\"} 0\n",
                             "quelto_pairing_limit_refusals_total{limit=\"per_address\"} 0\n",
                             "# TYPE quelto_pairing_relayed_bytes_total counter\n"})
        EXPECT_TRUE(metrics.contains(line)) << line;
    for (const QString &room : {paired, waiting, unknown})
        EXPECT_FALSE(metrics.contains(room.toLatin1())) << "a room name in the figures";
    EXPECT_FALSE(metrics.contains("127.0.0.1")) << "an address in the figures";
    EXPECT_TRUE(httpGet(service.metricsPort, "/").startsWith("HTTP/1.1 404"));
    // Not served on the clients' port.
    EXPECT_FALSE(httpGet(service.port, "/metrics").contains("quelto_pairing"));
}

TEST(PairingServiceStop, TermEndsEveryConnectionSoThatClientsSeeTheEnd)
{
    PairingService service;
    ASSERT_GT(service.port, 0);
    const QString room = PairInvite::issue(service.address()).room();
    RawWebSocket host, guest, waiting;
    ASSERT_TRUE(host.open(service.port, room));
    ASSERT_TRUE(guest.open(service.port, room, "join"));
    ASSERT_TRUE(waiting.open(service.port, PairInvite::issue(service.address()).room()));
    QTcpSocket silent;  // still in its handshake
    silent.connectToHost(QHostAddress::LocalHost, quint16(service.port));
    ASSERT_TRUE(silent.waitForConnected(3000));
    // A condition that is never true makes this a plain 200 ms wait. What was sent before the
    // signal can arrive meanwhile and is thrown away below, which leaves the buffers to the stop.
    spinUntil([] { return false; }, 200ms);
    host.socket.readAll();
    guest.socket.readAll();
    waiting.socket.readAll();

    ::kill(pid_t(service.process.processId()), SIGTERM);
    for (RawWebSocket *client : {&host, &guest, &waiting}) {
        QByteArray tail;
        EXPECT_TRUE(spinUntil([&] {
            tail += client->socket.readAll();
            return client->socket.state() == QAbstractSocket::UnconnectedState;
        }, 3000ms));
        // Bytes may arrive between the last read and the change of state, so the buffer is emptied
        // once more.
        tail += client->socket.readAll();
        // A close frame, "going away", then the end of the connection.
        EXPECT_TRUE(tail.endsWith(QByteArray::fromHex("880203e9"))) << tail.toHex().data();
    }
    // This connection never sent a request, so only its end is checked and no close frame is
    // expected.
    EXPECT_TRUE(spinUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }, 3000ms));
    // (It may have ended while the clients were watched.)
    ASSERT_TRUE(spinUntil([&] { return service.process.state() == QProcess::NotRunning; }, 5000ms));
    // Dying from the signal itself would be reported as CrashExit, so this shows that SIGTERM was
    // handled and led to an ordinary exit.
    EXPECT_EQ(service.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.process.exitCode(), 0);
}

// Every option is checked before anything listens: a mistake is refused with what and why and
// status 2, never taken as some other address or port; --help is the usage on standard output.
TEST(PairingServiceOptions, MistakesAreRefusedWithWhatAndWhy)
{
    const QString program = QCoreApplication::applicationDirPath() + "/quelto-pairing";
    struct Case {
        QStringList arguments;
        const char *said;
    } cases[] = {
        {{"--listen", "localhost"}, "--listen 'localhost': not a literal"},
        {{"--listen", "[::1]"}, "--listen '[::1]': not a literal"},
        {{"--listen", "127.0.0.l"}, "--listen '127.0.0.l': not a literal"},
        {{"--listen", ""}, "--listen '': not a literal"},
        {{"--listen", "127.1"}, "--listen '127.1': not a literal"},
        {{"--port", "80800"}, "--port '80800': not a port number"},
        {{"--port", "8o80"}, "--port '8o80': not a port number"},
        {{"--port", ""}, "--port '': not a port number"},
        {{"--port", "-1"}, "--port '-1': not a port number"},
        {{"--port", "65536"}, "--port '65536': not a port number"},
        {{"--capacity", "abc"}, "--capacity 'abc': not a whole number"},
        {{"--per-address", "0"}, "--per-address '0': not a whole number"},
        {{"--idle-limit", "0"}, "--idle-limit '0': not a number of seconds"},
        {{"--metrics-port", "x"}, "--metrics-port 'x': not a port number"},
        {{"--trusted-proxy", "proxy.example"}, "--trusted-proxy 'proxy.example'"},
        {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
        {{"--port"}, "--port needs a value"},
        {{"--bogus", "1"}, "unknown option '--bogus'"},
        {{"--store", "redis.local"}, "--store 'redis.local': not a literal"},
        {{"--store", "127.0.0.1"}, "--store needs --cluster-listen and --cluster-port"},
        {{"--store", "127.0.0.1", "--store-port", "0"}, "--store-port '0': not a port number from 1"},
        {{"--store", "127.0.0.1", "--cluster-listen", "0.0.0.0", "--cluster-port", "0"},
         "--cluster-listen '0.0.0.0': the other instances are told this address"},
        {{"--cluster-listen", "127.0.0.1", "--cluster-port", "9181"}, "need --store"},
        // A cluster's key must be given, and long enough to mean something.
        {{"--store", "127.0.0.1", "--cluster-listen", "127.0.0.1", "--cluster-port", "0"}, "at least 16 characters"},
        {{"--store", "127.0.0.1", "--cluster-listen", "127.0.0.1", "--cluster-port", "0", "--cluster-key-file",
          "/nonexistent/key"},
         "cannot read the cluster key file"},
    };
    for (const auto &c : cases) {
        QProcess process;
        process.start(program, c.arguments);
        // A program that took the mistake and went on listening would not finish, so the time
        // limit turns that into a failure.
        ASSERT_TRUE(process.waitForFinished(10000));
        const QString said = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), 2) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << said.toStdString();
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty()) << "it printed as if it listened";
    }
    int status = -1;
    const QByteArray usage = runProgram(program, {"--help"}, {}, &status);
    EXPECT_EQ(status, 0);
    for (const char *option : {"--listen", "--trusted-proxy", "--metrics-port", "--metrics-listen", "--store",
                               "--cluster-listen", "--cluster-port", "--cluster-key-file", "--help"})
        EXPECT_TRUE(usage.contains(option)) << option;
}
