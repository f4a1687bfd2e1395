#pragma once

#include "support/support.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

namespace quelto::testkit {

// A Redis server of the test's own on a free loopback port, keeping nothing on disk; it can be
// stopped and started again on the same port.
class RedisStore {
public:
    RedisStore()
    {
        QTcpServer free;
        free.listen(QHostAddress::LocalHost);
        port = free.serverPort();
        free.close();
        start();
    }
    ~RedisStore() { stop(); }

    bool start()
    {
        process.start("redis-server", {"--port", QString::number(port), "--bind", "127.0.0.1", "--save", "",
                                       "--appendonly", "no", "--protected-mode", "yes"});
        if (!process.waitForStarted(5000))
            return false;
        return spinUntil([&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(100);
        }, core::Millis(10000));
    }
    void stop()
    {
        process.kill();
        process.waitForFinished();
    }

    QProcess process;
    quint16 port = 0;
};

} // namespace quelto::testkit
