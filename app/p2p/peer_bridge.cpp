#include "p2p/peer_bridge.h"

#include "core/errors.h"
#include "core/text.h"
#include "p2p/ticket.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QTimer>

namespace quelto {

PeerBridge::PeerBridge(QProcess *process) : m_process(process)
{
    m_process->setParent(this);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &PeerBridge::readOutput);
    // Standard error is read and dropped: its one line is not for the user.
    connect(m_process, &QProcess::readyReadStandardError, this, [this] { m_process->readAllStandardError(); });
    connect(m_process, &QProcess::finished, this, [this] {
        readOutput();
        m_outputEnded = true;
        emit changed();
    });
}

PeerBridge::~PeerBridge()
{
    close();
}

QCoro::Task<std::unique_ptr<PeerBridge>> PeerBridge::start(std::optional<QString> executable,
                                                           QMap<QString, QString> environment)
{
    const QString program = executable ? *executable
                                       : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("quelto-p2p"));
    auto *process = new QProcess;
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = environment.begin(); it != environment.end(); ++it)
            env.insert(it.key(), it.value());
        process->setProcessEnvironment(env);
    }
    process->setProgram(program);
    process->setArguments({});
    process->start(QIODevice::ReadWrite);
    core::Race race;
    race.on(process, &QProcess::started, 0).on(process, &QProcess::errorOccurred, 1);
    if (co_await race != 0) {
        const QString reason = process->errorString();
        delete process;
        throw ProcessStartError("Cannot start " + program.toStdString() + ": " + reason.toStdString());
    }
    co_return std::unique_ptr<PeerBridge>(new PeerBridge(process));
}

void PeerBridge::readOutput()
{
    m_buffer += m_process->readAllStandardOutput();
    emit changed();
}

std::optional<QByteArray> PeerBridge::takeLine()
{
    // A line ends at LF, CR, or CR LF; an LF right after a CR that ended a line is dropped,
    // also when it arrives later.
    if (m_skipLineFeed && !m_buffer.isEmpty()) {
        if (m_buffer.startsWith('\n'))
            m_buffer.remove(0, 1);
        m_skipLineFeed = false;
    }
    for (qsizetype i = 0; i < m_buffer.size(); ++i) {
        const char c = m_buffer[i];
        if (c != '\n' && c != '\r')
            continue;
        QByteArray line = m_buffer.left(i);
        qsizetype skip = 1;
        if (c == '\r' && i + 1 < m_buffer.size() && m_buffer[i + 1] == '\n')
            skip = 2;
        else if (c == '\r' && i + 1 == m_buffer.size())
            m_skipLineFeed = true;
        m_buffer.remove(0, i + skip);
        return line;
    }
    if (m_outputEnded && !m_buffer.isEmpty())
        return std::exchange(m_buffer, QByteArray());
    return std::nullopt;
}

void PeerBridge::write(const QByteArray &line)
{
    // A helper that has exited is a closed transport, as when its output ends.
    if (m_closed || m_process->state() != QProcess::Running)
        throw SocketError("P2P transport closed");
    m_process->write(line + '\n');
}

QCoro::Task<QByteArray> PeerBridge::_next(QString kind)
{
    QPointer<PeerBridge> self(this);
    for (;;) {
        if (!self || m_closed)
            throw SocketError("P2P transport closed");
        if (auto line = takeLine()) {
            ordered_json event;
            try {
                event = ordered_json::parse(core::decodeUtf8Strict(*line).toStdString());
            } catch (const ordered_json::exception &error) {
                throw FormatError(std::string("Invalid JSON: ") + error.what());
            }
            if (event.is_object() && event.contains("kind") && event["kind"] == kind.toStdString())
                co_return QByteArray::fromStdString(event.dump());
            throw SocketError("P2P path unavailable");
        }
        if (m_outputEnded)
            throw SocketError("P2P transport closed");
        core::Race race;
        race.on(this, &PeerBridge::changed, 0);
        co_await race;
    }
}

QCoro::Task<QString> PeerBridge::_describe(QByteArray command)
{
    write(command);
    const QByteArray line = co_await core::withTimeout(_next(QStringLiteral("description")), kDescriptionLimit,
                                                       TimeoutError("No description from the P2P helper"));
    const auto event = ordered_json::parse(line.toStdString());
    if (!event.contains("sdp") || !event["sdp"].is_string())
        throw FormatError("Description without sdp");
    co_return QString::fromStdString(event["sdp"].get<std::string>());
}

QCoro::Task<QString> PeerBridge::offer(int port)
{
    ordered_json command;
    command["op"] = "offer";
    command["port"] = port;
    co_return co_await _describe(QByteArray::fromStdString(command.dump()));
}

QCoro::Task<QString> PeerBridge::answer(QString sdp)
{
    ordered_json command;
    command["op"] = "answer";
    command["sdp"] = sdp.toStdString();
    co_return co_await _describe(QByteArray::fromStdString(command.dump()));
}

void PeerBridge::confirm(const QString &sdp)
{
    ordered_json command;
    command["op"] = "confirm";
    command["sdp"] = sdp.toStdString();
    write(QByteArray::fromStdString(command.dump()));
}

QCoro::Task<PeerRoute> PeerBridge::ready()
{
    const QByteArray line = co_await _next(QStringLiteral("ready"));
    const auto event = ordered_json::parse(line.toStdString());
    PeerRoute route;
    if (event.contains("port")) {
        if (!event["port"].is_number_integer())
            throw FormatError("Ready event with a port that is not an integer");
        long long port = 0;
        if (event["port"].is_number_unsigned())
            port = static_cast<long long>(std::min<unsigned long long>(event["port"].get<unsigned long long>(), 65536));
        else
            port = event["port"].get<long long>();
        if (port < 0 || port > 65535)
            throw FormatError("Invalid local endpoint");
        route.port = int(port);
    }
    route.relayed = event.contains("route") && event["route"] == "relay";
    m_ready = true;
    co_return route;
}

void PeerBridge::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_process->disconnect(this);
    if (m_process->state() != QProcess::NotRunning) {
        // Once the tunnel carries a session, the helper ends by itself after the local program
        // closed its connection and the other side has everything written before that: killing
        // it then would leave the other machine waiting out its silence limit. It is given a
        // short while for that, then its input is closed (it drops the tunnel, which the other
        // side sees at once), then it is killed. Without a session there is nothing to hand over.
        QProcess *process = m_process;
        process->setParent(QCoreApplication::instance());
        m_process = nullptr;
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        const auto handOver = m_ready ? kEndLimit : std::chrono::milliseconds(0);
        QTimer::singleShot(handOver, process, [process] { process->closeWriteChannel(); });
        QTimer::singleShot(handOver + kDropLimit, process, [process] { process->kill(); });
    }
    emit changed();
}

BridgeStarter defaultBridgeStarter()
{
    return [] { return PeerBridge::start(); };
}

} // namespace quelto
