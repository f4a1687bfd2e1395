#pragma once

#include <QCoro/QCoroTask>
#include <QSslConfiguration>
#include <QString>

namespace quelto {

// A fresh self-signed TLS identity for one sharing; trust comes only from its fingerprint.
class LanIdentity {
public:
    struct Pem {
        QString certificate;
        QString privateKey;
    };

    // Generates the key pair and certificate on a worker thread.
    static QCoro::Task<LanIdentity> create();

    // Builds the identity from PEM texts (steps that run on the event loop).
    static LanIdentity fromPem(const Pem &pem);

    // The key-generation step itself: P-256 key, CSR, self-signed certificate, both as PEM.
    static Pem generatePem();

    const QSslConfiguration &tlsContext() const { return m_tlsContext; }
    const QString &fingerprint() const { return m_fingerprint; }

private:
    LanIdentity(QSslConfiguration context, QString fingerprint)
        : m_tlsContext(std::move(context)), m_fingerprint(std::move(fingerprint)) {}
    QSslConfiguration m_tlsContext;
    QString m_fingerprint;
};

// Lower-case hexadecimal SHA-256 of a certificate's DER encoding.
QString certificateFingerprint(const QByteArray &der);

} // namespace quelto
