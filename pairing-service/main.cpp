// quelto-pairing: a small pairing service for connection codes. Hosts wait in a room, guests
// join it, and after pairing every message of one end goes to the other unchanged.
//
//   quelto-pairing [--listen ADDRESS] [--port N] [--tls-cert FILE --tls-key FILE]
//                  [--capacity ROOMS] [--per-address CONNECTIONS] [--host-keys-file FILE]
//                  [--trusted-proxy ADDRESS[/BITS]]... [--metrics-port N [--metrics-listen ADDRESS]]
//                  [--store ADDRESS [--store-port N] --cluster-listen ADDRESS --cluster-port N
//                   --cluster-key-file FILE]
//
// SIGTERM and SIGINT stop it gracefully: no new connections, and every client sees its
// connection end.
//
// Host keys come from the file (one per line) or from QUELTO_PAIRING_HOST_KEYS (separated by
// commas), never from the command line; so does the cluster's shared key (its file, or
// QUELTO_PAIRING_CLUSTER_KEY). Nothing about rooms, keys or payloads is logged.
#include "pairing-service/metrics.h"
#include "pairing-service/options.h"
#include "pairing-service/service.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QSslKey>
#include <QTextStream>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace quelto::pairing;

namespace {
QList<QByteArray> readKeys(const QString &file)
{
    QList<QByteArray> keys;
    if (!file.isEmpty()) {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read the host keys file\n");
            std::exit(2);
        }
        for (const QByteArray &line : in.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                keys.append(line.trimmed());
    }
    for (const QByteArray &key : qgetenv("QUELTO_PAIRING_HOST_KEYS").split(','))
        if (!key.trimmed().isEmpty())
            keys.append(key.trimmed());
    return keys;
}

// The key the instances of a cluster share: from its file, else from the credential systemd
// hands over, else from the environment.
QByteArray readClusterKey(QString file)
{
    QByteArray key;
    const QString credential = qEnvironmentVariable("CREDENTIALS_DIRECTORY") + QStringLiteral("/cluster-key");
    if (file.isEmpty() && qEnvironmentVariableIsSet("CREDENTIALS_DIRECTORY") && QFile::exists(credential))
        file = credential;
    if (!file.isEmpty()) {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "quelto-pairing: cannot read the cluster key file\n");
            std::exit(2);
        }
        key = in.readAll().trimmed();
    } else {
        key = qgetenv("QUELTO_PAIRING_CLUSTER_KEY").trimmed();
    }
    if (key.size() < 16) {
        std::fprintf(stderr, "quelto-pairing: the cluster key (--cluster-key-file, the cluster-key credential or "
                             "QUELTO_PAIRING_CLUSTER_KEY) must have at least 16 characters\n");
        std::exit(2);
    }
    return key;
}

// A signal handler may only write to a descriptor; the event loop reads the other end.
int g_signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const auto parsed = parseOptions(app.arguments());
    if (const auto *problem = std::get_if<QString>(&parsed)) {
        std::fprintf(stderr, "quelto-pairing: %s\n%s", qPrintable(*problem), kUsage);
        return 2;
    }
    Options options = std::get<Options>(parsed);
    if (options.help) {
        std::printf("%s", kUsage);
        return 0;
    }
    ServiceConfig &config = options.config;
    const QString &certFile = options.certFile, &keyFile = options.keyFile, &keysFile = options.keysFile;
    const QHostAddress &metricsAddress = options.metricsAddress;
    const int metricsPort = options.metricsPort;
    config.hostKeys = readKeys(keysFile);
    if (config.cluster)
        config.cluster->key = readClusterKey(options.clusterKeyFile);
    if (!certFile.isEmpty() || !keyFile.isEmpty()) {
        QFile cert(certFile), key(keyFile);
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read the TLS certificate or key\n");
            return 2;
        }
        const QByteArray keyPem = key.readAll();
        QSslKey privateKey(keyPem, QSsl::Rsa);
        if (privateKey.isNull())
            privateKey = QSslKey(keyPem, QSsl::Ec);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(QSslCertificate::fromData(cert.readAll()));
        tls.setPrivateKey(privateKey);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        config.tls = tls;
    }
    Service service(config);
    if (const QString problem = service.listen(); !problem.isEmpty()) {
        std::fprintf(stderr, "cannot listen %s\n", qPrintable(problem));
        return 1;
    }
    MetricsListener metrics([&service] { return service.figures(); });
    if (metricsPort >= 0 && !metrics.listen(metricsAddress, quint16(metricsPort))) {
        std::fprintf(stderr, "cannot listen for metrics on %s port %d: %s\n", qPrintable(metricsAddress.toString()),
                     metricsPort, qPrintable(metrics.errorString()));
        return 1;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return 1;
    QSocketNotifier stopSignal(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopSignal, &QSocketNotifier::activated, &app, [&] {
        stopSignal.setEnabled(false);
        service.stop([] { QCoreApplication::exit(0); });
    });
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::printf("listening %u\n", unsigned(service.port()));
    if (metricsPort >= 0)
        std::printf("metrics %u\n", unsigned(metrics.port()));
    if (config.cluster)
        std::printf("cluster %u\n", unsigned(service.clusterPort()));
    std::fflush(stdout);
    return app.exec();
}
