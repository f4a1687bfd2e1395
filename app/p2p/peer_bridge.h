#pragma once

#include "core/async.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <memory>
#include <optional>

namespace quelto {

// The loopback port that leads to the other machine (0 on the offering side) and whether the
// path runs through a TURN relay.
struct PeerRoute {
    int port = 0;
    bool relayed = false;
};

// Drives one quelto-p2p process for one connection attempt: commands as JSON lines on its
// input, events read one at a time from its output.
class PeerBridge : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDescriptionLimit{18000};

    // Without `executable`, the program "quelto-p2p" beside the running executable.
    // `environment` is added to the inherited one.
    static QCoro::Task<std::unique_ptr<PeerBridge>> start(std::optional<QString> executable = std::nullopt,
                                                          QMap<QString, QString> environment = {});
    ~PeerBridge() override;

    QCoro::Task<QString> offer(int port);
    QCoro::Task<QString> answer(QString sdp);
    void confirm(const QString &sdp);
    QCoro::Task<PeerRoute> ready();
    void close();
    bool isClosed() const { return m_closed; }

signals:
    void changed();

private:
    explicit PeerBridge(QProcess *process);
    QCoro::Task<QString> _describe(QByteArray command);
    QCoro::Task<QByteArray> _next(QString kind);
    void write(const QByteArray &line);
    std::optional<QByteArray> takeLine();
    void readOutput();

    QProcess *m_process;
    QByteArray m_buffer;
    QList<QByteArray> m_lines;
    bool m_outputEnded = false;
    bool m_skipLineFeed = false;
    bool m_closed = false;
};

// Starts bridges; the dialogs and the pairing client hold one so tests can replace it.
using BridgeStarter = std::function<QCoro::Task<std::unique_ptr<PeerBridge>>()>;
BridgeStarter defaultBridgeStarter();

} // namespace quelto
