#include "lan/identity.h"
#include "support/support.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace quelto;
using namespace std::chrono_literals;

namespace {
struct ParsedCertificate {
    X509 *cert = nullptr;
    ~ParsedCertificate() { X509_free(cert); }
};

void parse(const QString &pem, ParsedCertificate &out)
{
    const QByteArray bytes = pem.toUtf8();
    BIO *bio = BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
    out.cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
}
} // namespace

TEST(LanIdentity, FingerprintsAreFreshLowerHexDigests)
{
    const auto first = core::runToEnd(LanIdentity::create());
    const auto second = core::runToEnd(LanIdentity::create());
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    EXPECT_TRUE(hex64.match(first.fingerprint()).hasMatch());
    EXPECT_TRUE(hex64.match(second.fingerprint()).hasMatch());
    EXPECT_NE(first.fingerprint(), second.fingerprint());
    EXPECT_EQ(first.fingerprint(), certificateFingerprint(first.tlsContext().localCertificate().toDer()));
}

TEST(LanIdentity, CertificateHasExactlyTheAgreedContents)
{
    const auto pem = LanIdentity::generatePem();
    ParsedCertificate parsed;
    parse(pem.certificate, parsed);
    ASSERT_NE(parsed.cert, nullptr);
    X509 *cert = parsed.cert;

    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
    EXPECT_EQ(X509_get_ext_count(cert), 0);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);

    X509_NAME *subject = X509_get_subject_name(cert);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    ASN1_STRING *cn = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)), "quelto-lan");

    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert)), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert)), V_ASN1_UTCTIME);
    int days = -1, seconds = -1;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days, 1);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 256);

    EXPECT_TRUE(pem.privateKey.startsWith("-----BEGIN EC PRIVATE KEY-----\n")) << "SEC1, not PKCS#8";
    for (const auto &text : {pem.certificate, pem.privateKey}) {
        for (const auto &line : text.split(u'\n'))
            EXPECT_LE(line.size(), 64);
    }
}

TEST(LanIdentity, FingerprintMatchesWhatAnIndependentTlsClientReceives)
{
    const auto identity = core::runToEnd(LanIdentity::create());
    testkit::TlsTestServer server(identity);

    QProcess client;
    client.start(QStringLiteral("openssl"), {"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(server.port()), "-showcerts"});
    ASSERT_TRUE(client.waitForStarted());
    client.closeWriteChannel();
    ASSERT_TRUE(testkit::spinUntil([&] { return client.state() == QProcess::NotRunning; }, 20000ms));
    const QString output = QString::fromLatin1(client.readAllStandardOutput());

    static const QRegularExpression block(QStringLiteral("-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----"),
                                          QRegularExpression::DotMatchesEverythingOption);
    const auto match = block.match(output);
    ASSERT_TRUE(match.hasMatch()) << output.toStdString();
    QString body = match.captured(1);
    body.remove(QRegularExpression(QStringLiteral("\\s")));
    const QByteArray der = QByteArray::fromBase64(body.toLatin1());
    EXPECT_EQ(certificateFingerprint(der), identity.fingerprint());
}
