#include "core/errors.h"
#include "pairing/pair_invite.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace quelto;

namespace {
// Gives the message of a FormatError, or "accepted" when nothing is thrown. Another exception type
// is not caught and fails the test.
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
const std::string kServiceError = kServiceAddressError.toStdString();
} // namespace

TEST(PairInvite, IssuedCodesUseTheAlphabet)
{
    static const QRegularExpression alphabet(QStringLiteral("^[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{16}$"));
    const QUrl via = serviceAddress("https://relay.example");
    QSet<QString> codes;
    for (int i = 0; i < 200; ++i) {
        const auto invite = PairInvite::issue(via);
        EXPECT_TRUE(alphabet.match(invite.code()).hasMatch()) << invite.code().toStdString();
        EXPECT_TRUE(PairInvite::isCode(invite.code()));
        codes.insert(invite.code());
        const QString display = invite.displayCode();
        EXPECT_EQ(display.size(), 19);
        EXPECT_EQ(display.split(u'-').size(), 4);
        EXPECT_EQ(PairInvite::normalize(display), invite.code());
    }
    EXPECT_EQ(codes.size(), 200);
}

TEST(PairInvite, CodesAreNormalisedAndChecked)
{
    const QString code = "ABCD2345EFGH6789";
    for (const QString &typed : {QString("abcd2345efgh6789"), QString("ABCD 2345\nEFGH\t6789"), QString("ABCD-2345-EFGH-6789"),
                                 QString(" abcd-2345 - efgh-6789 "),
                                 // a full-width space (Chinese input method) and a no-break space (chat)
                                 QString::fromUtf8("ABCD\u30002345\u3000EFGH\u30006789"),
                                 QString::fromUtf8("ABCD\u00A02345\u00A0EFGH\u00A06789\u2003")}) {
        EXPECT_TRUE(PairInvite::isCode(typed)) << typed.toStdString();
        EXPECT_EQ(PairInvite::normalize(typed), code);
    }
    // The first four end in O, 0, 1 and I, which are refused, not mapped to a lookalike; the last
    // two have 15 and 17 characters.
    for (const QString &bad : {QString("ABCD2345EFGH678O"), QString("ABCD2345EFGH6780"), QString("ABCD2345EFGH6781"),
                               QString("ABCD2345EFGH678I"), QString("ABCD2345EFGH678"), QString("ABCD2345EFGH67899")}) {
        EXPECT_FALSE(PairInvite::isCode(bad)) << bad.toStdString();
    }
    // 16 characters with 15 spaces between them make 31, so 17 or 18 more spaces give 48 or 49.
    // The limit thus counts the text as typed, before the spaces are dropped.
    const QString spaced = "A B C D 2 3 4 5 E F G H 6 7 8 9";
    EXPECT_TRUE(PairInvite::isCode(spaced + QString(48 - spaced.size(), u' '))) << "48 characters";
    EXPECT_FALSE(PairInvite::isCode(spaced + QString(49 - spaced.size(), u' '))) << "49 characters";
}

TEST(PairInvite, DerivationsArePinned)
{
    // Expected values are literals, so a change to a label or to the derivation shows up here even
    // if the code still agrees with itself.
    const PairInvite invite(serviceAddress("https://relay.example"), "ABCD2345EFGH6789");
    EXPECT_EQ(invite.room(), "f9ac52622d394cb914ad24957aa20e18");
    EXPECT_EQ(invite.token(), "2178c4501c7f58e066a5fdd76c3aa6cc");
    EXPECT_EQ(invite.proof(QString("0123456789abcdef").repeated(4)),
              "9433424f7d3d821bf24c24b3439a316b9dd1896b8ca19268f7b65f79b07084d6");
    EXPECT_NE(invite.proof(QString("f").repeated(64)), invite.proof(QString("0").repeated(64)));
    EXPECT_EQ(QByteArray(kPairDomainLabel).size(), 14);
    EXPECT_EQ(QByteArray(kRoomPurpose).size(), 4);
    EXPECT_EQ(QByteArray(kTokenPurpose).size(), 9);
    EXPECT_EQ(QByteArray(kProofPurpose).size(), 12);
}

TEST(PairInvite, ParseCodesAndLinks)
{
    const QUrl via = serviceAddress("https://192.0.2.10:8443");
    // A bare code says nothing about its service, so it is refused unless the caller passes one,
    // as the next call does.
    EXPECT_EQ(failure([&] { PairInvite::parse("ABCD2345EFGH6789"); }), "Invalid invitation");
    const auto typed = PairInvite::parse("abcd-2345-efgh-6789", via);
    EXPECT_EQ(typed.code(), "ABCD2345EFGH6789");
    EXPECT_EQ(typed.via(), via);

    const PairInvite invite(via, "ABCD2345EFGH6789");
    EXPECT_EQ(invite.link(), "quelto://join/?via=https%3A%2F%2F192.0.2.10%3A8443#ABCD2345EFGH6789");
    const auto back = PairInvite::parse(invite.link());
    EXPECT_EQ(back.code(), invite.code());
    EXPECT_EQ(serviceAddressText(back.via()), "https://192.0.2.10:8443");
    EXPECT_EQ(PairInvite::parse("quelto://join/?via=https%3A%2F%2F192.0.2.10%3A8443#ABCD-2345-EFGH-6789").code(),
              "ABCD2345EFGH6789");

    const QString good = "quelto://join/?via=https%3A%2F%2Frelay.example#ABCD2345EFGH6789";
    for (const QString &bad : {QString("quelto://join/?via=https%3A%2F%2Frelay.example&x=1#ABCD2345EFGH6789"),
                               QString("quelto://join/x?via=https%3A%2F%2Frelay.example#ABCD2345EFGH6789"),
                               QString("quelto://join/?via=https%3A%2F%2Frelay.example#ABCD2345EFGH678O"),
                               QString("quelto://join/?via=https%3A%2F%2Frelay.example"),
                               QString("quelto://join/#ABCD2345EFGH6789"),
                               QString("quelto://other/?via=https%3A%2F%2Frelay.example#ABCD2345EFGH6789"),
                               good + QString(1025 - good.size(), u'-')}) {
        EXPECT_EQ(failure([&] { PairInvite::parse(bad); }), "Invalid invitation") << bad.toStdString();
    }
    // A single query item under the wrong name gives the address error, while a missing or an
    // extra item above gives the general one.
    EXPECT_EQ(failure([&] { PairInvite::parse("quelto://join/?service=https%3A%2F%2Frelay.example#ABCD2345EFGH6789"); }),
              kServiceError);
    EXPECT_EQ(failure([&] { PairInvite::parse("quelto://join/?via=http%3A%2F%2Frelay.example#ABCD2345EFGH6789"); }),
              kServiceError);
}

TEST(ServiceAddress, AcceptsHttpsAndLoopbackHttp)
{
    struct Case {
        const char *text;
        const char *result;
    } cases[] = {
        {"https://relay.example", "https://relay.example"},
        {"https://relay.example/", "https://relay.example"},
        {"  https://relay.example:8443/ \n", "https://relay.example:8443"},
        {"https://192.0.2.10", "https://192.0.2.10"},
        {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://127.9.8.7:8080/", "http://127.9.8.7:8080"},
        {"http://[::1]:9000", "http://[::1]:9000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(serviceAddressText(serviceAddress(c.text)), c.result) << c.text;
}

TEST(ServiceAddress, RefusesEverythingElse)
{
    for (const char *bad : {"http://localhost", "http://localhost:8080", "http://192.168.1.2", "http://[2001:db8::1]",
                            "https://relay.example/v1", "https://relay.example/?x=1", "https://relay.example#frag",
                            "https://user@relay.example", "ftp://relay.example", "wss://relay.example", "https://",
                            // IPv4-mapped loopback is not loopback HTTP; numbers that the system would
                            // read as another address than the one written
                            "http://[::ffff:127.0.0.1]", "http://[::ffff:7f00:1]:8080", "https://010.0.0.1",
                            "https://192.168.010.020", "https://127.1", "https://0x7f.0.0.1", "http://0127.0.0.1"}) {
        EXPECT_NE(failure([&] { serviceAddress(bad); }), "accepted") << bad;
    }
    EXPECT_EQ(failure([&] { serviceAddress("http://localhost"); }), kServiceError);
    EXPECT_EQ(failure([&] { serviceAddress("https://relay.example/v1"); }), kServiceError);
    EXPECT_EQ(failure([&] { serviceAddress("https://relay.example?x"); }), kServiceError);
}
