/*
 * Builds a temporary TLS front in its constructor: it makes a certificate, rewrites the site
 * file's upstream servers, listen address and certificate paths, starts nginx on the result and
 * probes the port until it accepts. Each failed step before the start returns early with `ok`
 * still false, so a test has to check `ok` before it connects. `client()` then hands out the port
 * and TLS settings gathered here, and `log()` gives nginx's messages when something goes wrong.
 */
#pragma once

#include "support/pairing_load.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

namespace quelto::testkit {

// nginx with a deployment site file (nginx/quelto-pairing.conf) in front of the given instances, on a loopback port,
// with a self-signed certificate for 127.0.0.1. Each server keeps the site's own options, unless
// `serverOptions` replaces them.
class NginxFront {
public:
    NginxFront(const QString &siteFile, const QList<int> &instances, const QString &serverOptions = {})
    {
        QProcess openssl;
        // `-nodes` leaves the key unencrypted, so nginx can load it without a passphrase. The
        // address is also a subjectAltName because clients match an IP there.
        openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                  dir.filePath("key.pem"), "-out", dir.filePath("cert.pem"), "-days", "2", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
            return;
        QFile file(siteFile);
        file.open(QIODevice::ReadOnly);
        QString site = QString::fromUtf8(file.readAll());
        {
            // The system picks a free port, and the end of this block closes the socket so that
            // nginx can bind it.
            QTcpServer free;
            free.listen(QHostAddress::LocalHost);
            port = free.serverPort();
        }
        // The deployment's file as it stands, but for where things are.
        const QRegularExpression upstreamServers(QStringLiteral("(    server 127\\.0\\.0\\.1:808\\d [^\\n]*\\n)+"));
        const QRegularExpression firstOptions(QStringLiteral("    server 127\\.0\\.0\\.1:808\\d ([^;\\n]*);"));
        const QString options = serverOptions.isEmpty() ? firstOptions.match(site).captured(1) : serverOptions;
        QString servers;
        for (int instance : instances)
            servers += QStringLiteral("    server 127.0.0.1:%1 %2;\n").arg(instance).arg(options);
        const QStringList replaced = {QStringLiteral("listen 443 ssl;"),
                                      QStringLiteral("/etc/letsencrypt/live/pair.example.org/fullchain.pem"),
                                      QStringLiteral("/etc/letsencrypt/live/pair.example.org/privkey.pem")};
        // A replacement that finds nothing changes nothing and reports nothing, so a site file
        // that lacks one of these texts is refused here.
        for (const QString &text : replaced)
            if (!site.contains(text))
                return;
        if (!site.contains(upstreamServers))
            return;
        // The pattern takes a run of adjacent server lines as one match, so three old lines give
        // way to one new list, not three.
        site.replace(upstreamServers, servers);
        site.replace(replaced[0], QStringLiteral("listen 127.0.0.1:%1 ssl;").arg(port));
        site.replace(replaced[1], dir.filePath("cert.pem"));
        site.replace(replaced[2], dir.filePath("key.pem"));
        QFile out(dir.filePath("site.conf"));
        out.open(QIODevice::WriteOnly);
        out.write(site.toUtf8());
        out.close();
        QFile conf(dir.filePath("nginx.conf"));
        conf.open(QIODevice::WriteOnly);
        const QString d = dir.path();
        // `daemon off` keeps nginx as the direct child that the destructor can stop. A proxied
        // client takes two connections, so 32768 serve about 16384 clients.
        conf.write(QStringLiteral("daemon off;\nworker_processes 1;\nworker_rlimit_nofile 65536;\npid %1/nginx.pid;\n"
                                  "error_log %1/error.log warn;\nevents { worker_connections 32768; }\n"
                                  "http {\n  access_log off;\n  client_body_temp_path %1/body;\n  proxy_temp_path %1/proxy;\n"
                                  "  fastcgi_temp_path %1/fastcgi;\n  uwsgi_temp_path %1/uwsgi;\n  scgi_temp_path %1/scgi;\n"
                                  "  include %1/site.conf;\n}\n")
                       .arg(d)
                       .toUtf8());
        conf.close();
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start("nginx", {"-p", d, "-c", dir.filePath("nginx.conf"), "-e", dir.filePath("error.log")});
        QElapsedTimer clock;
        clock.start();
        // A refused connection fails at once, hence the pause between tries. Success means only
        // that TCP connects, with no TLS handshake.
        while (!ok && clock.elapsed() < 10000 && process.state() != QProcess::NotRunning) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            ok = probe.waitForConnected(200);
            if (!ok)
                QThread::msleep(50);
        }
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(QSslCertificate::fromPath(dir.filePath("cert.pem")));
        tls = config;
    }
    ~NginxFront()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
    }
    QByteArray log()
    {
        // The process output is consumed by reading, while the error file is returned whole on
        // each call.
        QFile errors(dir.filePath("error.log"));
        errors.open(QIODevice::ReadOnly);
        return process.readAll() + errors.readAll();
    }
    LoadEnd::Options client(const QHostAddress &from = {}) const
    {
        LoadEnd::Options options;
        options.port = port;
        options.tls = tls;
        options.from = from;
        return options;
    }

    // Declared before `process`, so the directory is removed only after the process object is
    // gone.
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
    QSslConfiguration tls;
    bool ok = false;
};

} // namespace quelto::testkit
