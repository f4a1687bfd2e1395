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
    // After `close`, how long a helper that carries a session may take to hand over the end,
    // and how long one told to stop may take to drop the tunnel before it is killed.
    static constexpr std::chrono::milliseconds kEndLimit{1500};
    static constexpr std::chrono::milliseconds kDropLimit{500};

    // Without `executable`, the program "quelto-p2p" beside the running executable.
    // `environment` is added to the inherited one.
    static QCoro::Task<std::unique_ptr<PeerBridge>> start(std::optional<QString> executable = std::nullopt,
                                                          QMap<QString, QString> environment = {});
    ~PeerBridge() override;

    QCoro::Task<QString> offer(int port);
    QCoro::Task<QString> answer(QString sdp);
    void confirm(const QString &sdp);
    QCoro::Task<PeerRoute> ready();
    // Stops using the helper; the process is left to end the tunnel in order (see the limits
    // above) and is reaped without anyone waiting for it.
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
    bool m_ready = false;  // the tunnel carries a session
};

// Starts bridges; the dialogs and the pairing client hold one so tests can replace it.
using BridgeStarter = std::function<QCoro::Task<std::unique_ptr<PeerBridge>>()>;
BridgeStarter defaultBridgeStarter();

} // namespace quelto
