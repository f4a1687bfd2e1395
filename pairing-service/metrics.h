#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <functional>

namespace quelto::pairing {

// Operators' figures. Counts only: no room, key, address or payload is ever kept here.
struct Figures {
    qint64 roomsWaiting = 0;
    qint64 pairingsActive = 0;
    qint64 connectionsOpen = 0;
    qint64 guestsForwarded = 0;     // guests here paired with a host at another instance
    qint64 relayedHostToGuest = 0;  // payload bytes
    qint64 relayedGuestToHost = 0;
    qint64 refusedBusy = 0;
    qint64 refusedFull = 0;
    qint64 refusedUnauthorized = 0;
    qint64 refusedOffline = 0;
    qint64 refusedPerAddress = 0;   // connections the per-address limit turned away
};

// The figures in the Prometheus text format.
QByteArray renderMetrics(const Figures &figures);

// A listener of its own for the figures (GET /metrics), apart from the clients' port.
class MetricsListener : public QObject {
    Q_OBJECT
public:
    explicit MetricsListener(std::function<Figures()> figures, QObject *parent = nullptr);
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return m_server.serverPort(); }
    QString errorString() const { return m_server.errorString(); }

private:
    void serve(QTcpSocket *socket);

    std::function<Figures()> m_figures;
    QTcpServer m_server;
};

} // namespace quelto::pairing
