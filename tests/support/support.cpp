/*
 * Gives tests their tools: waits that keep the event loop turning, a look at open descriptors and
 * TCP sockets through Linux's /proc, child programs, JPEG images, and network peers with a set
 * behaviour. spinUntil() carries the waiting, and TlsTestServer::next() depends on it, since the
 * signal handler that collects connections runs only while the loop turns. makeJpeg() draws a
 * picture and leaves the encoding to jpegOf().
 */
#include "support/support.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quelto::testkit {

int openDescriptors()
{
    // System makes QDir list links whose target is no ordinary file, such as those of sockets and
    // pipes. The listing's own descriptor may be counted too, so compare two counts rather than
    // rely on one.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

namespace {

QString endpointText(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return QStringLiteral("%1:%2").arg(QLatin1String(text)).arg(ntohs(v4.sin_port));
    }
    // Whatever is not AF_INET is read as IPv6, so callers must pass only these two families. The
    // brackets keep the port apart from the address's colons, as in [::1]:4000.
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return QStringLiteral("[%1]:%2").arg(QLatin1String(text)).arg(ntohs(v6.sin6_port));
}

} // namespace

QList<TcpSocketOption> connectedTcpSockets(int pid)
{
    QList<TcpSocketOption> sockets;
    // A descriptor number means something only inside its own process, so for another pid each one
    // is first copied here through this pidfd.
    const int pidfd = pid ? int(syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pid && pidfd < 0)
        return sockets;
    const QString folder = pid ? QStringLiteral("/proc/%1/fd").arg(pid) : QStringLiteral("/proc/self/fd");
    for (const QString &entry : QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        if (!QFileInfo(folder + '/' + entry).symLinkTarget().contains(QLatin1String("socket:")))
            continue;
        const int fd = pid ? int(syscall(SYS_pidfd_getfd, pidfd, entry.toInt(), 0)) : entry.toInt();
        if (fd < 0)
            continue;
        int domain = 0, protocol = 0, listening = 0, noDelay = 0;
        socklen_t length = sizeof(int);
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        // The chain stops at the first failure: SO_ACCEPTCONN drops listeners, getpeername() drops
        // unconnected sockets. getsockopt() writes a size back into length, so it is set anew for
        // each further call.
        const bool tcp = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0
            && (domain == AF_INET || domain == AF_INET6)
            && getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &(length = sizeof(int))) == 0 && protocol == IPPROTO_TCP
            && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &(length = sizeof(int))) == 0 && !listening
            && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0
            && getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0
            && getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &(length = sizeof(int))) == 0;
        if (tcp)
            sockets.append({endpointText(local) + QStringLiteral(" → ") + endpointText(peer), noDelay != 0});
        // Only copies are closed; with pid 0, fd is this process's own live descriptor.
        if (pid)
            ::close(fd);
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return sockets;
}

// Slides a range whose ends lie less than `window` apart, so `times` must ascend and `window` be
// above zero. With 0, 400, 1000 and a window of 1000, the last time pushes out 0, because 1000 - 0
// is not below 1000, and the result is 2.
int mostWithin(const QList<qint64> &times, qint64 window)
{
    int most = 0;
    for (qsizetype first = 0, last = 0; last < times.size(); ++last) {
        while (times[last] - times[first] >= window)
            ++first;
        most = std::max(most, int(last - first + 1));
    }
    return most;
}

// The predicate runs at least once, even with a zero limit, and once more after the limit, so a
// late success still counts. It must bear repeated calls.
bool spinUntil(const std::function<bool()> &predicate, core::Millis limit)
{
    QElapsedTimer clock;
    clock.start();
    while (!predicate()) {
        if (clock.elapsed() > limit.count())
            return predicate();
        core::spin(core::Millis(5));
    }
    return true;
}

QByteArray runProgram(const QString &program, const QStringList &arguments, const QByteArray &input, int *exitCode)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForStarted();
    process.write(input);
    // Ends the child's standard input; a program that reads to the end would otherwise keep
    // waiting.
    process.closeWriteChannel();
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitCode();
    return process.readAllStandardOutput();
}

QByteArray makeJpeg(int width, int height, int quality)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkBlue);
    {
        QPainter painter(&image);
        painter.fillRect(0, 0, width / 2, height / 2, Qt::red);
        // The subtraction gives an odd pixel to the green part: a width of 5 splits into 2 and 3.
        painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, Qt::green);
    }
    return jpegOf(image, quality);
}

QByteArray jpegOf(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

} // namespace quelto::testkit

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quelto::testkit {

TlsTestServer::TlsTestServer(const LanIdentity &identity, const QHostAddress &address)
{
    m_server.setSslConfiguration(identity.tlsContext());
    m_server.listen(address, 0);
    // QSslServer raises this once the TLS handshake is done. next() hands the streams out in the
    // order they are queued here.
    QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection()))
            m_accepted.append(new SocketStream(socket, this));
    });
}

SocketStream *TlsTestServer::next(core::Millis limit)
{
    if (!spinUntil([this] { return !m_accepted.isEmpty(); }, limit))
        return nullptr;
    return m_accepted.takeFirst();
}

BlackholePort::BlackholePort()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(m_listener, 0);
    // The bind left the port at 0 for the kernel to choose; getsockname() writes the chosen one
    // into address, which the fillers below connect to.
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Fill the accept queue; later SYNs to this port are dropped.
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, since connecting to a full queue would hang the constructor. The
        // descriptors stay open until the destructor.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        m_fillers.append(fd);
    }
    core::spin(core::Millis(50));
}

BlackholePort::~BlackholePort()
{
    for (int fd : m_fillers)
        ::close(fd);
    ::close(m_listener);
}

// Builds a self-signed P-256 certificate: issuer and subject are one name, and its own key signs
// it. Offsets may be negative: -7200 and -3600 give a certificate that expired an hour ago.
LanIdentity identityValidBetween(long fromSeconds, long toSeconds)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), toSeconds);
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());
    BIO *certBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    BIO *keyBio = BIO_new(BIO_s_mem());
    OSSL_ENCODER_CTX *encoder = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    OSSL_ENCODER_to_bio(encoder, keyBio);
    OSSL_ENCODER_CTX_free(encoder);
    char *data = nullptr;
    // data points into the BIO's own memory, so the text must be copied out before BIO_free().
    long size = BIO_get_mem_data(certBio, &data);
    LanIdentity::Pem pem;
    pem.certificate = QString::fromUtf8(data, size);
    size = BIO_get_mem_data(keyBio, &data);
    pem.privateKey = QString::fromUtf8(data, size);
    BIO_free(certBio);
    BIO_free(keyBio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return LanIdentity::fromPem(pem);
}

} // namespace quelto::testkit
