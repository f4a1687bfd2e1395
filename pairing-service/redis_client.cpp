#include "pairing-service/redis_client.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <vector>

namespace quelto::pairing {

namespace {

constexpr int kRetryMillis = 1000;

RedisReply convert(const redisReply *reply)
{
    RedisReply out;
    switch (reply->type) {
    case REDIS_REPLY_ERROR:
        out.type = RedisReply::Type::error;
        out.text = QByteArray(reply->str, qsizetype(reply->len));
        break;
    case REDIS_REPLY_STATUS:
        out.type = RedisReply::Type::status;
        out.text = QByteArray(reply->str, qsizetype(reply->len));
        break;
    case REDIS_REPLY_INTEGER:
        out.type = RedisReply::Type::integer;
        out.integer = reply->integer;
        break;
    case REDIS_REPLY_STRING:
        out.type = RedisReply::Type::string;
        out.text = QByteArray(reply->str, qsizetype(reply->len));
        break;
    case REDIS_REPLY_NIL:
        out.type = RedisReply::Type::nil;
        break;
    case REDIS_REPLY_ARRAY:
        out.type = RedisReply::Type::array;
        for (size_t i = 0; i < reply->elements; ++i)
            out.elements.append(convert(reply->element[i]));
        break;
    default:
        out.type = RedisReply::Type::error;
        out.text = "unexpected reply";
    }
    return out;
}

RedisReply failure(const QByteArray &why)
{
    RedisReply reply;
    reply.text = why;
    return reply;
}

} // namespace

RedisClient::RedisClient(QHostAddress address, quint16 port, QObject *parent)
    : QObject(parent), m_address(std::move(address)), m_port(port)
{
    m_reader = redisReaderCreate();
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryMillis);
    connect(&m_retry, &QTimer::timeout, this, &RedisClient::connectToServer);
    connect(&m_socket, &QTcpSocket::readyRead, this, &RedisClient::read);
    connect(&m_socket, &QTcpSocket::connected, this, [this] {
        if (onConnected)
            onConnected();
    });
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
        fail("connection to the store lost");
        m_retry.start();
    });
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_socket.state() != QAbstractSocket::ConnectedState) {
            fail("store unreachable");
            if (!m_retry.isActive())
                m_retry.start();
        }
    });
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connectToServer();
}

RedisClient::~RedisClient()
{
    m_socket.disconnect(this);
    m_socket.abort();
    redisReaderFree(m_reader);
}

void RedisClient::connectToServer()
{
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.abort();
    m_socket.connectToHost(m_address, m_port);
}

void RedisClient::command(const QList<QByteArray> &arguments, Done done)
{
    if (!connected()) {
        if (done)
            done(failure("store unreachable"));
        return;
    }
    std::vector<const char *> pointers;
    std::vector<size_t> lengths;
    for (const QByteArray &argument : arguments) {
        pointers.push_back(argument.constData());
        lengths.push_back(size_t(argument.size()));
    }
    char *formatted = nullptr;
    const long long length = redisFormatCommandArgv(&formatted, int(arguments.size()), pointers.data(), lengths.data());
    if (length < 0) {
        if (done)
            done(failure("command not formatted"));
        return;
    }
    m_socket.write(formatted, qint64(length));
    redisFreeCommand(formatted);
    m_waiting.push_back(std::move(done));
}

void RedisClient::fail(const QByteArray &why)
{
    // A reader in the middle of a reply cannot take the next connection's bytes.
    redisReaderFree(m_reader);
    m_reader = redisReaderCreate();
    for (Done &done : std::exchange(m_waiting, {}))
        if (done)
            done(failure(why));
}

void RedisClient::read()
{
    const QByteArray bytes = m_socket.readAll();
    if (redisReaderFeed(m_reader, bytes.constData(), size_t(bytes.size())) != REDIS_OK) {
        m_socket.abort();
        return;
    }
    for (;;) {
        void *reply = nullptr;
        if (redisReaderGetReply(m_reader, &reply) != REDIS_OK) {
            // A reply the reader cannot parse: nothing after it can be trusted.
            m_socket.abort();
            return;
        }
        if (!reply)
            return;
        const RedisReply converted = convert(static_cast<redisReply *>(reply));
        freeReplyObject(reply);
        if (m_waiting.empty())
            continue;
        Done done = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (done)
            done(converted);
    }
}

} // namespace quelto::pairing
