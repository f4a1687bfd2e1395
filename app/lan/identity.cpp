/*
 * Creates a short-lived key and certificate with OpenSSL and turns them into a Qt TLS
 * configuration plus a fingerprint. Generation runs on a detached worker thread and yields only
 * PEM text, which the event loop then parses into Qt objects. The fingerprint is hashed from the
 * certificate's DER bytes, so a peer that hashes the certificate it receives gets the same text.
 * OpenSSL failures become exceptions that carry the library's own error detail.
 */
#include "lan/identity.h"

#include "core/async.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <thread>

#include <openssl/crypto.h>

namespace quelto {

namespace {

// Turns an OpenSSL free function into a stateless deleter, so each handle below is released on
// every exit, including a throw halfway through generation.
template<auto Free>
struct Deleter {
    template<typename T>
    void operator()(T *p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;

// Reports the oldest entry in this thread's OpenSSL error queue and empties the rest, so a
// leftover entry cannot be blamed for a later failure.
[[noreturn]] void fail(const char *what)
{
    char detail[256] = {};
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    ERR_clear_error();
    throw Error(std::string(what) + ": " + detail);
}

// Fits calls that return exactly 1 on success; the signing calls return a signature length instead
// and are tested against zero where they are made.
void check(int ok, const char *what)
{
    if (ok != 1)
        fail(what);
}

// The memory still belongs to the BIO, so the text is copied out before the BIO is freed.
QString bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QString::fromUtf8(data, size);
}

} // namespace

LanIdentity::Pem LanIdentity::generatePem()
{
    unsigned char seed[32];
    if (RAND_priv_bytes(seed, sizeof seed) != 1)
        fail("secure random source");
    RAND_seed(seed, sizeof seed);
    // Unlike a plain memset, this wipe is not optimised away for a buffer that is no longer read.
    OPENSSL_cleanse(seed, sizeof seed);

    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        fail("P-256 key generation");

    Name name(X509_NAME_new());
    if (!name)
        fail("subject name");
    check(X509_NAME_add_entry_by_txt(name.get(), "CN", V_ASN1_PRINTABLESTRING,
                                     reinterpret_cast<const unsigned char *>("quelto-lan"), -1, -1, 0),
          "subject name");

    Req request(X509_REQ_new());
    if (!request)
        fail("signing request");
    check(X509_REQ_set_version(request.get(), 0), "signing request version");
    check(X509_REQ_set_subject_name(request.get(), name.get()), "signing request subject");
    check(X509_REQ_set_pubkey(request.get(), key.get()), "signing request key");
    if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0)
        fail("signing request signature");

    Cert cert(X509_new());
    if (!cert)
        fail("certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3), "certificate version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1), "serial number");
    // Subject and issuer are the same name, and the key that signs below is the certificate's own:
    // that makes it self-signed.
    check(X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(request.get())), "certificate subject");
    check(X509_set_issuer_name(cert.get(), X509_REQ_get_subject_name(request.get())), "certificate issuer");
    const time_t now = time(nullptr);
    if (!ASN1_UTCTIME_set(X509_getm_notBefore(cert.get()), now)
        || !ASN1_UTCTIME_set(X509_getm_notAfter(cert.get()), now + 24 * 60 * 60))
        fail("certificate validity");
    // A borrowed pointer: the request keeps ownership, so it must not go into a PKey.
    EVP_PKEY *requestKey = X509_REQ_get0_pubkey(request.get());
    if (!requestKey)
        fail("signing request key");
    check(X509_set_pubkey(cert.get(), requestKey), "certificate key");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        fail("certificate signature");

    Bio certBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certBio.get(), cert.get()), "certificate PEM");

    // PEM_write_bio_PrivateKey would write PKCS#8; the SEC1 "EC PRIVATE KEY" form needs the encoder.
    Bio keyBio(BIO_new(BIO_s_mem()));
    Encoder encoder(OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
    // The context can exist without any encoder for the requested form, so a non-null pointer
    // alone does not prove that the key can be written.
    if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0)
        fail("key encoder");
    check(OSSL_ENCODER_to_bio(encoder.get(), keyBio.get()), "key PEM");

    return Pem{bioText(certBio.get()), bioText(keyBio.get())};
}

QString certificateFingerprint(const QByteArray &der)
{
    return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
}

LanIdentity LanIdentity::fromPem(const Pem &pem)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QByteArray body;
    for (const QString &line : pem.certificate.split(lineBreak)) {
        if (!line.startsWith(u'-'))
            body += line.toLatin1();
    }
    // Default decoding would skip stray characters and give a fingerprint for damaged text; this
    // mode reports them instead.
    const auto der = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!der)
        throw FormatError("Invalid certificate PEM");

    const QSslCertificate certificate(pem.certificate.toUtf8(), QSsl::Pem);
    const QSslKey key(pem.privateKey.toUtf8(), QSsl::Ec, QSsl::Pem);
    if (certificate.isNull() || key.isNull())
        throw Error("TLS context could not load the identity");

    QSslConfiguration context = QSslConfiguration::defaultConfiguration();
    context.setCaCertificates({});
    context.setLocalCertificate(certificate);
    context.setPrivateKey(key);
    // The host does not ask the guest for a certificate; the guest checks the host's by its
    // fingerprint.
    context.setPeerVerifyMode(QSslSocket::VerifyNone);
    context.setProtocol(QSsl::TlsV1_2OrLater);
    return LanIdentity(context, certificateFingerprint(der.decoded));
}

QCoro::Task<LanIdentity> LanIdentity::create()
{
    core::Completion<Pem> done;
    // A thread of its own that ends right after the work, with OpenSSL's per-thread state
    // released on it: no key-generation thread is left to be torn down at process exit.
    std::thread([done] {
        std::optional<Pem> pem;
        std::exception_ptr error;
        // An exception leaving a thread function would terminate the process, so it is carried to
        // the event loop and handed to the completion there.
        try {
            pem = generatePem();
        } catch (...) {
            error = std::current_exception();
        }
        OPENSSL_thread_stop();
        // Only texts cross back to the event loop; the completion is touched there alone.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [done, pem, error]() mutable {
            if (error)
                done.fail(error);
            else
                done.complete(*pem);
        }, Qt::QueuedConnection);
    }).detach();
    const Pem pem = co_await done;
    co_return fromPem(pem);
}

} // namespace quelto
