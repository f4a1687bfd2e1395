/*
 * Renders a set of counters as Prometheus text and answers HTTP requests for it on a listener of
 * its own. Each accepted socket gathers its request head in a buffer shared with its read handler.
 * Once the head is complete, or the size limit is reached, the handler answers and closes. The
 * counters come from a callback invoked for each accepted request, so nothing is cached between
 * scrapes.
 */
#include "pairing-service/metrics.h"

#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace quelto::pairing {

namespace {
constexpr qsizetype kMaxRequest = 4096;
constexpr int kRequestMillis = 5000;

void family(QByteArray &out, const char *name, const char *type, const char *help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

// The labels come ready-made, braces included, or as an empty string: {word="busy"} with value 3
// gives quelto_pairing_refusals_total{word="busy"} 3.
void sample(QByteArray &out, const char *name, const char *labels, qint64 value)
{
    out += QByteArray(name) + labels + ' ' + QByteArray::number(value) + '\n';
}
} // namespace

// The HELP and TYPE lines of a family go before its samples, and the names in both calls must
// match, so a new figure needs both.
QByteArray renderMetrics(const Figures &f)
{
    QByteArray out;
    family(out, "quelto_pairing_rooms_waiting", "gauge", "Hosts waiting in a room for their guest.");
    sample(out, "quelto_pairing_rooms_waiting", "", f.roomsWaiting);
    family(out, "quelto_pairing_pairings_active", "gauge", "Host and guest paired and relaying.");
    sample(out, "quelto_pairing_pairings_active", "", f.pairingsActive);
    family(out, "quelto_pairing_connections_open", "gauge", "Client connections open, handshakes included.");
    sample(out, "quelto_pairing_connections_open", "", f.connectionsOpen);
    family(out, "quelto_pairing_guests_forwarded", "gauge",
           "Guests here paired with a host at another instance of the cluster.");
    sample(out, "quelto_pairing_guests_forwarded", "", f.guestsForwarded);
    family(out, "quelto_pairing_relayed_bytes_total", "counter", "Message payload bytes relayed from one end to the other.");
    sample(out, "quelto_pairing_relayed_bytes_total", "{direction=\"host_to_guest\"}", f.relayedHostToGuest);
    sample(out, "quelto_pairing_relayed_bytes_total", "{direction=\"guest_to_host\"}", f.relayedGuestToHost);
    family(out, "quelto_pairing_refusals_total", "counter", "Clients refused with a word.");
    sample(out, "quelto_pairing_refusals_total", "{word=\"busy\"}", f.refusedBusy);
    sample(out, "quelto_pairing_refusals_total", "{word=\"full\"}", f.refusedFull);
    sample(out, "quelto_pairing_refusals_total", "{word=\"unauthorized\"}", f.refusedUnauthorized);
    sample(out, "quelto_pairing_refusals_total", "{word=\"offline\"}", f.refusedOffline);
    family(out, "quelto_pairing_limit_refusals_total", "counter", "Connections refused by a limit.");
    sample(out, "quelto_pairing_limit_refusals_total", "{limit=\"per_address\"}", f.refusedPerAddress);
    return out;
}

MetricsListener::MetricsListener(std::function<Figures()> figures, QObject *parent)
    : QObject(parent), m_figures(std::move(figures))
{
    // One signal may stand for several waiting connections, so the loop empties the queue.
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

bool MetricsListener::listen(const QHostAddress &address, quint16 port)
{
    return m_server.listen(address, port);
}

void MetricsListener::serve(QTcpSocket *socket)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A scraper that says nothing is not kept.
    QTimer::singleShot(kRequestMillis, socket, [socket] { socket->abort(); socket->deleteLater(); });
    // The request so far; the answer goes once, after its head (or the size limit).
    auto request = std::make_shared<QByteArray>();
    // Data may arrive in pieces or after the answer. The buffer keeps its blank line or its full
    // size, so the first test stops a second answer.
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
        if (request->size() >= kMaxRequest || request->contains("\r\n\r\n"))
            return;
        *request += socket->read(kMaxRequest - request->size());
        const qsizetype end = request->indexOf("\r\n\r\n");
        // Below the limit, wait for more. At 4096 bytes without a blank line, end stays -1 and the
        // request gets the 404.
        if (end < 0 && request->size() < kMaxRequest)
            return;
        const QList<QByteArray> line = request->left(request->indexOf("\r\n")).split(' ');
        // GET /metrics HTTP/1.1 splits into three parts and passes, as does /metrics?x=1;
        // /metricsx does not.
        if (end >= 0 && line.size() == 3 && line[0] == "GET" && (line[1] == "/metrics" || line[1].startsWith("/metrics?"))) {
            const QByteArray body = renderMetrics(m_figures());
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        } else {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        // Closes after the pending bytes are written; the disconnected signal then deletes the
        // socket. The timer set at accept still bounds a slow reader.
        socket->disconnectFromHost();
    });
}

} // namespace quelto::pairing
