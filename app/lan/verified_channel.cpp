/*
 * Opens a TCP connection to the invited address, upgrades it to TLS and hands over the socket only
 * if the host's certificate has the fingerprint in the invitation. One time limit spans both
 * phases, and the cancel signal can end either. With no certificate authorities loaded, acceptance
 * rests on the fingerprint, compared during the handshake and again after it. Failures surface as
 * exceptions whose types separate timeouts, refused certificates and socket errors.
 */
#include "lan/verified_channel.h"

#include "lan/identity.h"

#include <QElapsedTimer>
#include <QSslConfiguration>

namespace quelto {

namespace {
// The coroutine may resume from inside one of the socket's own signals, where deleting it directly
// would destroy the sender while it is still emitting.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// A missing certificate does not match. The pin must be lower-case hex, as the comparison is
// exact.
bool matches(const QSslCertificate &certificate, const QString &pin)
{
    return !certificate.isNull() && certificateFingerprint(certificate.toDer()) == pin;
}
} // namespace

VerifiedChannel::VerifiedChannel(QSslSocket *socket) : m_stream(new SocketStream(socket, this)) {}

VerifiedChannel::~VerifiedChannel() = default;

QCoro::Task<std::unique_ptr<VerifiedChannel>> VerifiedChannel::connect(LanInvitation invitation, core::Millis limit,
                                                                       core::CancelSignal cancel)
{
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QSslSocket, DeleteLater> socket(new QSslSocket);
    auto stop = [&socket] { socket->abort(); };

    if (cancel.isCompleted())
        throw SocketError("Connection cancelled");

    // Both phases end the same way on the cancel signal and on the time limit; only the
    // time-out message differs.
    constexpr int kCancelled = 2;
    // Returns normally for any other outcome, so each phase deals with its own error codes next.
    const auto abandonOn = [&stop](int outcome, const char *timeoutMessage) {
        if (outcome == kCancelled) {
            stop();
            throw SocketError("Connection cancelled");
        }
        if (outcome == core::Race::TimedOut) {
            stop();
            throw TimeoutError(timeoutMessage);
        }
    };

    // TCP first, TLS second: the two phases fail with different messages.
    socket->connectToHost(invitation.address(), quint16(invitation.port()));
    {
        core::Race race;
        race.on(socket.get(), &QAbstractSocket::connected, 0)
            .on(socket.get(), &QAbstractSocket::errorOccurred, 1)
            .on(cancel, kCancelled)
            .within(limit);
        const int outcome = co_await race;
        abandonOn(outcome, "Device unreachable");
        if (outcome == 1) {
            auto failure = socketFailure(socket.get(), socket->error());
            stop();
            std::rethrow_exception(failure);
        }
    }

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // An empty list leaves a self-signed certificate without a known issuer, so Qt raises an error
    // and the handlers below get to compare the pin.
    configuration.setCaCertificates({});
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setHandshakeMustInterruptOnError(true);
    configuration.setMissingCertificateIsFatal(true);
    socket->setSslConfiguration(configuration);

    const QString pin = invitation.fingerprint();
    // Shared with the handlers, which belong to the socket and can outlive this coroutine, since
    // the socket is deleted later.
    auto refused = std::make_shared<bool>(false);
    QSslSocket *raw = socket.get();
    QObject::connect(raw, &QSslSocket::handshakeInterruptedOnError, raw, [raw, pin, refused](const QSslError &error) {
        // The peer certificate is not stored yet while the handshake is interrupted.
        const QSslCertificate offered = error.certificate().isNull() ? raw->peerCertificate() : error.certificate();
        if (matches(offered, pin))
            raw->continueInterruptedHandshake();
        else
            *refused = true;
    });
    QObject::connect(raw, &QSslSocket::sslErrors, raw, [raw, pin, refused](const QList<QSslError> &) {
        // A match overrides all listed errors, such as an unknown issuer or a different host name,
        // because the pin alone identifies the host.
        if (matches(raw->peerCertificate(), pin))
            raw->ignoreSslErrors();
        else
            *refused = true;
    });
    socket->startClientEncryption();
    {
        // With a limit of 8000 ms and 3000 ms spent on TCP, 5000 ms remain; an overrun gives 0,
        // not a negative time.
        const auto remaining = std::max<qint64>(0, limit.count() - clock.elapsed());
        core::Race race;
        race.on(raw, &QSslSocket::encrypted, 0)
            .on(raw, &QAbstractSocket::errorOccurred, 1)
            .on(raw, &QAbstractSocket::disconnected, 3)
            .on(cancel, kCancelled)
            .within(core::Millis(remaining));
        const int outcome = co_await race;
        abandonOn(outcome, "Device handshake timed out");
        if (outcome == 1 || outcome == 3) {
            auto failure = *refused ? std::make_exception_ptr(HandshakeError("Certificate fingerprint refused during the handshake"))
                                   : socketFailure(raw, raw->error());
            // An orderly close may leave no useful socket error, so it gets its own message unless
            // the pin was refused.
            if (outcome == 3 && !*refused)
                failure = std::make_exception_ptr(SocketError("Connection closed during the handshake"));
            stop();
            std::rethrow_exception(failure);
        }
    }
    // The pin decides only during the handshake.
    raw->disconnect(raw);
    if (cancel.isCompleted()) {
        stop();
        throw SocketError("Connection cancelled");
    }
    // Neither handler runs if TLS reports no error, so the pin is checked here whatever happened
    // before.
    if (!matches(raw->peerCertificate(), pin)) {
        stop();
        throw HandshakeError("Invitation certificate did not match");
    }
    co_return std::unique_ptr<VerifiedChannel>(new VerifiedChannel(socket.release()));
}

} // namespace quelto
