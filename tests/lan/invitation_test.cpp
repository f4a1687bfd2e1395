#include "core/errors.h"
#include "lan/invitation.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace quelto;

namespace {
const QString fp = QString("0123456789abcdef").repeated(4);
const QString token = QString("00112233445566778899aabbccddeeff");

std::string parseFailure(const QString &text)
{
    try {
        LanInvitation::parse(text);
    } catch (const FormatError &error) {
        return error.what();
    }
    return "accepted";
}
} // namespace

TEST(LanInvitation, EncodeAndParseRoundTrip)
{
    const auto v4 = LanInvitation::issue(QHostAddress("192.168.1.20"), 52011, fp);
    EXPECT_EQ(v4.encode(), "quelto://192.168.1.20:52011/v1/" + fp + "#" + v4.token());
    EXPECT_EQ(LanInvitation::parse(v4.encode()), v4);

    const auto v6 = LanInvitation::issue(QHostAddress("2001:db8::20"), 52011, fp);
    EXPECT_EQ(v6.encode(), "quelto://[2001:db8::20]:52011/v1/" + fp + "#" + v6.token());
    EXPECT_EQ(LanInvitation::parse(v6.encode()), v6);

    const auto parsed = LanInvitation::parse("QUELTO://127.0.0.1:9/v1/" + fp + "#" + token);
    EXPECT_EQ(parsed.address(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(parsed.port(), 9);
    EXPECT_EQ(parsed.fingerprint(), fp);
    EXPECT_EQ(parsed.token(), token);
}

TEST(LanInvitation, RefusesEveryBrokenRule)
{
    const QString tail = "/v1/" + fp + "#" + token;
    const QStringList bad = {
        "quelto://192.168.1.20" + tail,
        "quelto://192.168.1.20:0" + tail,
        "quelto://192.168.1.20:65536" + tail,
        "quelto://host.example:52011" + tail,
        "quelto://user@192.168.1.20:52011" + tail,
        "quelto://192.168.1.20:52011/v1/" + fp + "?#" + token,
        "quelto://192.168.1.20:52011/v1/" + fp + "?a=b#" + token,
        "quelto://192.168.1.20:52011/v2/" + fp + "#" + token,
        "quelto://192.168.1.20:52011/v1/" + fp + "/#" + token,
        "quelto://192.168.1.20:52011/v1/" + fp.left(63) + "#" + token,
        "quelto://192.168.1.20:52011/v1/" + fp + "0#" + token,
        "quelto://192.168.1.20:52011/v1/" + fp.toUpper() + "#" + token,
        "quelto://192.168.1.20:52011/v1/" + fp + "#" + token.left(31),
        "quelto://192.168.1.20:52011/v1/" + fp + "#" + token.toUpper(),
        "quelto://192.168.1.20:52011/v1/" + fp,
        "https://192.168.1.20:52011" + tail,
        "quelto://192.168.1:52011" + tail,
        // leading zeros would be read as octal: another machine than the one written
        "quelto://192.168.010.020:52011" + tail,
        "quelto://010.0.0.1:52011" + tail,
        "quelto://[fe80::1%25eth0]:52011" + tail,
        "",
        "not a uri at all",
    };
    for (const auto &text : bad)
        EXPECT_EQ(parseFailure(text), "Invalid local session invitation") << text.toStdString();
}

TEST(LanInvitation, LoopbackAtAndIssue)
{
    const auto local = LanInvitation::loopback(4000, fp, token);
    EXPECT_EQ(local.encode(), "quelto://127.0.0.1:4000/v1/" + fp + "#" + token);
    for (auto [port, f, t] : {std::tuple{0, fp, token}, std::tuple{65536, fp, token}, std::tuple{1, fp.toUpper(), token},
                              std::tuple{1, fp, token.left(30)}}) {
        try {
            LanInvitation::loopback(port, f, t);
            ADD_FAILURE() << port;
        } catch (const FormatError &error) {
            EXPECT_STREQ(error.what(), "Invalid session identity");
        }
    }

    try {
        local.at(QHostAddress("10.0.0.5"), 70000);
        ADD_FAILURE();
    } catch (const ArgumentError &error) {
        EXPECT_EQ(error.value().toInt(), 70000);
    }
    const auto moved = local.at(QHostAddress("10.0.0.5"), 5000);
    EXPECT_EQ(moved.fingerprint(), fp);
    EXPECT_EQ(moved.token(), token);
    EXPECT_EQ(moved.throughLocalPort(6000), local.at(QHostAddress(QHostAddress::LocalHost), 6000));

    static const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    QSet<QString> tokens;
    bool sawLeadingZero = false;
    for (int i = 0; i < 200; ++i) {
        const auto issued = LanInvitation::issue(QHostAddress("10.0.0.5"), 1, fp);
        EXPECT_TRUE(hex32.match(issued.token()).hasMatch());
        tokens.insert(issued.token());
        for (int k = 0; k < 32; k += 2)
            sawLeadingZero = sawLeadingZero || issued.token()[k] == u'0';
    }
    EXPECT_EQ(tokens.size(), 200);
    EXPECT_TRUE(sawLeadingZero) << "bytes below 16 keep their leading zero";
}
