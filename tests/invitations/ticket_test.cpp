/*
 * Checks the tickets that peers exchange as text: a prefix, then unpadded base64url of gzipped
 * JSON. QL3- holds an offer, QLR3- the receipt that answers it and QL4- a direct invitation with
 * extra routes. Text passes from the prefix and length check through base64, limited inflation and
 * JSON to the fields, and a fault at one of these stages becomes a FormatError. Valid tickets
 * mostly come from the classes themselves, while bad ones are put together by gzipOf and ticketOf,
 * which skip the classes' own checks. The last tests cover which local addresses may be offered as
 * routes.
 */
#include "core/async.h"
#include "core/errors.h"
#include "p2p/direct_invite.h"
#include "p2p/ticket.h"

#include <QFile>
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

using namespace quelto;

namespace {

const QString kFingerprint = QString("0123456789abcdef").repeated(4);
const QString kToken = "00112233445566778899aabbccddeeff";
const QString kAnswer = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
// A fixed ticket, so that reading is tested against text that does not come from the writer under
// test.
const QString kWorkedReceipt = "QLR3-H4sIAAAAAAAAA6tWykxRslIyMDQyNjE1M7ewTExKTklNI5WvpKNUnFIANKjM1iCmKCYv31ZXwQAIPf0UPANMFAyNzPUMgNAQJFdsqwuiSmyBCkAMpVoANP0BNYUAAAA";

template<typename F>
std::string failure(F &&f)
{
    try {
        f();
    } catch (const FormatError &error) {
        return error.what();
    }
    return "accepted";
}

PeerOffer offerFor(const QString &fingerprint)
{
    return PeerOffer(LanInvitation::loopback(52011, fingerprint, kToken), "v=0\r\n");
}

QByteArray gzipOf(const QByteArray &data)
{
    z_stream stream{};
    // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer instead of the
    // zlib ones.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    // deflateBound is an upper limit for the compressed size, so the single deflate call with
    // Z_FINISH has room to complete; the unused end is cut off afterwards.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Takes raw bytes, so a test can wrap payloads that the real encoders would not write, such as
// broken JSON or 40000 spaces.
QString ticketOf(const QString &prefix, const QByteArray &payload)
{
    return prefix + QString::fromLatin1(gzipOf(payload).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

TEST(Receipt, WorkedExampleDecodesInEveryAcceptedSpelling)
{
    const auto offer = offerFor(kFingerprint);
    EXPECT_EQ(offer.readReceipt(kWorkedReceipt), kAnswer);

    QString padded = kWorkedReceipt;
    // The 5 characters of the prefix are not base64 and are left out of the count; the ASSERT
    // after the loop makes sure padding was really added.
    while ((padded.size() - 5) % 4 != 0)
        padded += u'=';
    ASSERT_NE(padded, kWorkedReceipt);
    EXPECT_EQ(offer.readReceipt(padded), kAnswer);

    // mid(5) keeps the hyphen of the prefix out of the replacement.
    const QString standard = "QLR3-" + kWorkedReceipt.mid(5).replace(u'-', u'+').replace(u'_', u'/');
    EXPECT_EQ(offer.readReceipt(standard), kAnswer);
    EXPECT_EQ(offer.readReceipt("QLR3-" + standard.mid(5).replace("/", "%2F").replace("+", "%2B")), kAnswer)
        << "percent escapes are unescaped";

    // Receipts whose body has "-" or "_" read the same in the standard alphabet.
    int checked = 0;
    // Whether a body contains - or _ depends on the compressed bytes, so the text is varied until
    // five such receipts turn up. The check after the loop fails if 200 tries were not enough.
    for (int i = 0; i < 200 && checked < 5; ++i) {
        const QString answer = kAnswer + QStringLiteral("a=x:%1\r\n").arg(i * 7919);
        const QString receipt = offer.receipt(answer);
        if (!receipt.mid(5).contains(u'-') && !receipt.mid(5).contains(u'_'))
            continue;
        ++checked;
        EXPECT_EQ(offer.readReceipt("QLR3-" + receipt.mid(5).replace(u'-', u'+').replace(u'_', u'/')), answer);
    }
    EXPECT_EQ(checked, 5);

    const auto object = _decodeMap("QLR3-", kWorkedReceipt);
    // 18 characters of keys and punctuation, 64 of id and 51 of sdp, where each line end counts as
    // the four characters \r\n, make 133.
    EXPECT_EQ(object.dump().size(), 133u);
    EXPECT_EQ(object.begin().key(), "id");
}

TEST(Receipt, WrittenReceiptsDecodeBackAndBindToTheFingerprint)
{
    const auto offer = offerFor(kFingerprint);
    const QString receipt = offer.receipt(kAnswer);
    EXPECT_TRUE(receipt.startsWith("QLR3-"));
    EXPECT_FALSE(receipt.contains(u'=') || receipt.contains(u'+') || receipt.contains(u'/'));
    // Compares the decoded objects, because different zlib builds may compress the same JSON to
    // different bytes.
    EXPECT_EQ(_decodeMap("QLR3-", receipt), _decodeMap("QLR3-", kWorkedReceipt));
    EXPECT_EQ(offer.readReceipt(receipt), kAnswer);

    // A plain gzip header: no file name, modification time 0.
    const QByteArray gz = QByteArray::fromBase64(receipt.mid(5).toLatin1(), QByteArray::Base64UrlEncoding);
    // The fixed part of a gzip header is ten bytes, so the indexes below stay in range: 0 and 1
    // are the signature, 3 the flags, 4 to 7 the time.
    ASSERT_GE(gz.size(), 10);
    EXPECT_EQ(quint8(gz[0]), 0x1F);
    EXPECT_EQ(quint8(gz[1]), 0x8B);
    EXPECT_EQ(quint8(gz[3]) & 0x08, 0) << "no file name";
    EXPECT_EQ(gz.mid(4, 4), QByteArray(4, '\0')) << "mtime 0";

    EXPECT_EQ(failure([&] { offerFor(QString(64, u'a')).readReceipt(receipt); }), "Unmatched receipt");
}

TEST(Ticket, RefusesBadTickets)
{
    struct Case {
        const char *name;
        QString text;
        std::string message;
    };
    // The too long case is 5 + 32764 = 32769 characters, one above 32768, and fails with the same
    // message as a wrong prefix. The 40000 spaces make a short ticket that passes that check and
    // is caught while inflating.
    const QList<Case> cases = {
        {"third key", ticketOf("QLR3-", R"({"id":"x","sdp":"v=0","more":"y"})"), "Invalid signaling data"},
        {"v=1", ticketOf("QLR3-", R"({"id":"x","sdp":"v=1"})"), "Invalid signaling data"},
        {"value not text", ticketOf("QLR3-", R"({"id":1,"sdp":"v=0"})"), "Invalid signaling data"},
        {"no sdp", ticketOf("QLR3-", R"({"id":"x","sd":"v=0"})"), "Invalid signaling data"},
        {"array", ticketOf("QLR3-", R"(["v=0"])"), "Invalid signaling data"},
        {"too long", "QLR3-" + QString(32769 - 5, u'A'), "Invalid code"},
        {"wrong prefix", "QL3-" + kWorkedReceipt.mid(5), "Invalid code"},
        {"not gzip", "QLR3-" + QString::fromLatin1(QByteArray("plain text here").toBase64(QByteArray::Base64UrlEncoding)), "Invalid compressed code"},
        {"inflates to 40000 bytes", ticketOf("QLR3-", QByteArray(40000, ' ')), "Signaling data too large"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(failure([&] { _decode("QLR3-", c.text); }), c.message) << c.name;
    }
    // Malformed base64, UTF-8 and JSON fail with their readers' format errors.
    EXPECT_NE(failure([&] { _decode("QLR3-", "QLR3-A"); }), "accepted");
    EXPECT_NE(failure([&] { _decode("QLR3-", "QLR3-AB*D"); }), "accepted");
    EXPECT_NE(failure([&] { _decode("QLR3-", ticketOf("QLR3-", "\xFF\xFE")); }), "accepted");
    EXPECT_NE(failure([&] { _decode("QLR3-", ticketOf("QLR3-", "{not json")); }), "accepted");
    // 1e999 follows the JSON grammar but is too large for a double, and must not pass as infinity.
    EXPECT_NE(failure([&] { _decode("QLR3-", ticketOf("QLR3-", R"({"id":"x","sdp":"v=0","n":1e999})")); }), "accepted");
    EXPECT_EQ(failure([&] { PeerOffer::parse(kWorkedReceipt); }), "Invalid code");
}

TEST(Ticket, DecompressionStopsAtTheLimitWithoutHoldingTheOutput)
{
    // 100 MB of zeros compress to about 100 KB; inflating stops at 32 KiB.
    const QByteArray bomb = gzipOf(QByteArray(100 * 1024 * 1024, '\0'));
    const size_t before = mallinfo2().uordblks;
    size_t peak = before;
    EXPECT_EQ(failure([&] {
                  gunzipLimited(bomb);
              }),
              "Signaling data too large");
    peak = std::max(peak, mallinfo2().uordblks);
    EXPECT_LT(peak - before, 512u * 1024) << "only the limited output and zlib's window are ever held";
}

TEST(PeerOffer, ParsesOfferTickets)
{
    const QString invite = LanInvitation::loopback(52011, kFingerprint, kToken).encode();
    // The doubled backslashes leave \r\n as JSON escapes, which the parser turns into a real line
    // end.
    const auto offer = PeerOffer::parse(ticketOf("QL3-", ("{\"invite\":\"" + invite + "\",\"sdp\":\"v=0\\r\\nx\"}").toUtf8()));
    EXPECT_EQ(offer.invitation().port(), 52011);
    EXPECT_EQ(offer.sdp(), "v=0\r\nx");

    const QString remote = "quelto://192.168.1.20:52011/v1/" + kFingerprint + "#" + kToken;
    EXPECT_EQ(failure([&] { PeerOffer::parse(ticketOf("QL3-", ("{\"invite\":\"" + remote + "\",\"sdp\":\"v=0\"}").toUtf8())); }),
              "Invalid P2P invitation");
    EXPECT_EQ(failure([&] { PeerOffer::parse(ticketOf("QL3-", R"({"id":"x","sdp":"v=0"})")); }),
              "Invalid local session invitation");
}

namespace {
LanInvitation base()
{
    return LanInvitation::loopback(52011, kFingerprint, kToken);
}

// paths and extra are pasted in as raw JSON, so extra needs its own leading comma, as in
// ,"sdp":"v=0".
QString directPayload(const QString &paths, const QString &extra = {}, const QString &baseText = base().encode())
{
    return ticketOf("QL4-", ("{\"base\":\"" + baseText + "\",\"paths\":" + paths + extra + "}").toUtf8());
}
} // namespace

TEST(DirectInvite, EncodeParseRoundTrip)
{
    const auto b = base();
    const DirectInvite invite(b, {b.at(QHostAddress("192.168.1.20"), 52012), b.at(QHostAddress("2001:db8::20"), 52013)},
                              PeerOffer(b, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"));
    const QString text = invite.encode();
    EXPECT_TRUE(text.startsWith("QL4-"));
    const auto object = _decodeMap("QL4-", text);
    // A route is written as address and port alone; fingerprint and token come from base when the
    // ticket is read.
    EXPECT_EQ(object.dump(), "{\"base\":\"" + b.encode().toStdString()
                                 + R"(","paths":[["192.168.1.20",52012],["2001:db8::20",52013]],"sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"})");

    const auto back = DirectInvite::parse(text);
    EXPECT_EQ(back.base(), b);
    ASSERT_EQ(back.paths().size(), 2);
    EXPECT_EQ(back.paths()[0], b.at(QHostAddress("192.168.1.20"), 52012));
    EXPECT_EQ(back.paths()[1].fingerprint(), kFingerprint) << "paths carry the base's identity";
    EXPECT_EQ(back.paths()[1].token(), kToken);
    EXPECT_EQ(back.offer(), invite.offer());

    const auto noOffer = DirectInvite::parse(DirectInvite(b, {b.at(QHostAddress("10.0.0.5"), 1)}, std::nullopt).encode());
    EXPECT_FALSE(noOffer.offer().has_value());
    EXPECT_FALSE(_decodeMap("QL4-", DirectInvite(b, {b.at(QHostAddress("10.0.0.5"), 1)}, std::nullopt).encode()).contains("sdp"));
    // An empty list of routes is fine as long as there is an offer; with neither, the ticket is
    // refused in the next test.
    EXPECT_TRUE(DirectInvite::parse(directPayload("[]", ",\"sdp\":\"v=0\"")).paths().isEmpty());
}

TEST(DirectInvite, RefusesBadInvitations)
{
    QStringList nine;
    for (int i = 0; i < 9; ++i)
        nine.append(QStringLiteral("[\"10.0.0.%1\",5000]").arg(i + 1));
    struct Case {
        const char *name;
        QString text;
        std::string message;
    };
    // Ports must be JSON integers, so 52012.0 fails on its type although its value is whole; 0 and
    // 65536 lie just outside the range of a port. A host name is refused because a route needs a
    // literal address.
    const QList<Case> cases = {
        {"nine paths", directPayload("[" + nine.join(',') + "]"), "Invalid direct invitation"},
        {"no paths and no offer", directPayload("[]"), "Invalid direct invitation"},
        {"sdp not v=0", directPayload("[]", ",\"sdp\":\"x\""), "Invalid direct invitation"},
        {"paths not a list", directPayload("{}"), "Invalid direct invitation"},
        {"base off loopback", directPayload(R"([["10.0.0.5",1]])", {}, "quelto://192.168.1.20:52011/v1/" + kFingerprint + "#" + kToken), "Invalid shared endpoint"},
        {"port first", directPayload(R"([[52012,"192.168.1.20"]])"), "Invalid invitation route"},
        {"three elements", directPayload(R"([["192.168.1.20",52012,1]])"), "Invalid invitation route"},
        {"port as a real", directPayload(R"([["192.168.1.20",52012.0]])"), "Invalid invitation route"},
        {"port 0", directPayload(R"([["192.168.1.20",0]])"), "Invalid invitation address"},
        {"port 65536", directPayload(R"([["192.168.1.20",65536]])"), "Invalid invitation address"},
        {"host name", directPayload(R"([["host.example",1]])"), "Invalid invitation address"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(failure([&] { DirectInvite::parse(c.text); }), c.message) << c.name;
    for (const char *address : {"127.0.0.1", "169.254.3.4", "224.0.0.1", "0.1.2.3", "fe80::1", "ff02::1", "::ffff:192.168.1.20", "::1"}) {
        EXPECT_EQ(failure([&] { DirectInvite::parse(directPayload(QStringLiteral("[[\"%1\",5000]]").arg(address))); }),
                  "Invalid invitation address")
            << address;
    }
    EXPECT_EQ(failure([&] { DirectInvite::parse("QL3-abc"); }), "Invalid code");
}

TEST(DirectInvite, CanAdvertise)
{
    for (const char *yes : {"10.0.0.5", "100.64.0.1", "223.255.255.254", "192.168.1.20", "2001:db8::1", "3fff::1", "fd12::1", "fc00::1"})
        EXPECT_TRUE(DirectInvite::canAdvertise(QHostAddress(yes))) << yes;
    for (const char *no : {"4000::1", "127.0.0.1", "169.254.3.4", "224.0.0.1", "255.255.255.255", "0.1.2.3", "fe80::1",
                           "ff02::1", "::ffff:192.168.1.20", "::1", "::"})
        EXPECT_FALSE(DirectInvite::canAdvertise(QHostAddress(no))) << no;
}

TEST(DirectInvite, InterfaceAddressesInterleaveAndCap)
{
    const auto lister = [] {
        return QList<QList<QHostAddress>>{
            {QHostAddress("127.0.0.1"), QHostAddress("::1")},
            {QHostAddress("10.0.0.1"), QHostAddress("fe80::1"), QHostAddress("2001:db8::1"), QHostAddress("10.0.0.2")},
            {QHostAddress("10.0.0.3"), QHostAddress("2001:db8::2"), QHostAddress("2001:db8::3"), QHostAddress("10.0.0.1")},
            {QHostAddress("10.0.0.4"), QHostAddress("10.0.0.5"), QHostAddress("2001:db8::4"), QHostAddress("2001:db8::5")},
        };
    };
    const auto addresses = core::runToEnd(DirectInvite::interfaceAddresses(lister));
    QStringList texts;
    for (const auto &a : addresses)
        texts.append(a.toString());
    EXPECT_EQ(texts, (QStringList{"10.0.0.1", "2001:db8::1", "10.0.0.2", "2001:db8::2", "10.0.0.3", "2001:db8::3",
                                  "10.0.0.4", "2001:db8::4"}));

    const auto three = core::runToEnd(DirectInvite::interfaceAddresses([] {
        return QList<QList<QHostAddress>>{{QHostAddress("10.0.0.1"), QHostAddress("10.0.0.2"), QHostAddress("10.0.0.3"),
                                           QHostAddress("2001:db8::1"), QHostAddress("2001:db8::2")}};
    }));
    QStringList order;
    for (const auto &a : three)
        order.append(a.toString());
    EXPECT_EQ(order, (QStringList{"10.0.0.1", "2001:db8::1", "10.0.0.2", "2001:db8::2", "10.0.0.3"}));

    // The real listing works too and never offers loopback.
    for (const auto &a : core::runToEnd(DirectInvite::interfaceAddresses()))
        EXPECT_TRUE(DirectInvite::canAdvertise(a));
}
