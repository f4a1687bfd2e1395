#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <deque>
#include <functional>

struct redisReader;

namespace quelto::pairing {

// One reply of the store, as the protocol has it.
struct RedisReply {
    enum class Type { error, status, integer, string, nil, array };
    Type type = Type::error;
    QByteArray text;  // a status, a string, or what went wrong
    qint64 integer = 0;
    QList<RedisReply> elements;

    bool failed() const { return type == Type::error; }
};

// A client of a Redis server over one connection: commands go out in order and their replies
// come back in order. Formatting and parsing are hiredis's; the socket is the event loop's. A
// lost connection fails what was waiting and is made again, a second apart; commands sent while
// it is down fail at once, so that nothing waits on a store that is not there.
class RedisClient : public QObject {
public:
    using Done = std::function<void(const RedisReply &)>;

    RedisClient(QHostAddress address, quint16 port, QObject *parent = nullptr);
    ~RedisClient() override;

    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // Called each time the connection is (again) made.
    std::function<void()> onConnected;
    void command(const QList<QByteArray> &arguments, Done done = {});

private:
    void connectToServer();
    void fail(const QByteArray &why);
    void read();

    QHostAddress m_address;
    quint16 m_port;
    QTcpSocket m_socket;
    QTimer m_retry;
    redisReader *m_reader = nullptr;
    std::deque<Done> m_waiting;
};

} // namespace quelto::pairing
