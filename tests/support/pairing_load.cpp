/*
 * Speaks the client side of a WebSocket by hand on a non-blocking socket, so one event loop can
 * carry many connections. The constructor starts connecting and sends the upgrade request once the
 * link is up; readSome() then takes the answer's head and cuts the frames behind it out of
 * m_buffer for the callbacks. A disconnect, an error, an abort and a refused upgrade all meet in
 * end(). loadPattern() makes bytes that a receiver can recompute.
 */
#include "support/pairing_load.h"

#include <QtEndian>

namespace quelto::testkit {

LoadEnd::LoadEnd(const Options &options, const QByteArray &room, bool host, QObject *parent) : QObject(parent)
{
    const QByteArray request = "GET /v1/" + QByteArray(host ? "host" : "join") + "/" + room
        + " HTTP/1.1\r\nHost: pair.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        + options.headers + "\r\n";
    connect(&m_socket, &QSslSocket::readyRead, this, &LoadEnd::readSome);
    connect(&m_socket, &QSslSocket::disconnected, this, &LoadEnd::end);
    connect(&m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) { end(); });
    if (!options.from.isNull())
        m_socket.bind(options.from);
    if (options.tls) {
        m_socket.setSslConfiguration(*options.tls);
        // The certificate is matched against this name even when options.address is another one,
        // such as a loopback alias.
        m_socket.setPeerVerifyName(QStringLiteral("127.0.0.1"));
        connect(&m_socket, &QSslSocket::encrypted, this, [this, request] { m_socket.write(request); });
        m_socket.connectToHostEncrypted(options.address.toString(), options.port);
    } else {
        connect(&m_socket, &QSslSocket::connected, this, [this, request] { m_socket.write(request); });
        m_socket.connectToHost(options.address, options.port);
    }
}

// 300 bytes give 0x82 (final, binary), 0xFE (mask bit and 126), the length 0x01 0x2C, four mask
// bytes, then the payload. Up to 125 the length sits in the second byte itself; from 65536 on it
// takes eight bytes.
void LoadEnd::send(const QByteArray &payload)
{
    QByteArray header;
    header.append(char(0x82));
    if (payload.size() < 126) {
        header.append(char(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        header.append(char(0x80 | 126));
        uchar length[2];
        qToBigEndian<quint16>(quint16(payload.size()), length);
        header.append(reinterpret_cast<const char *>(length), 2);
    } else {
        header.append(char(0x80 | 127));
        uchar length[8];
        qToBigEndian<quint64>(quint64(payload.size()), length);
        header.append(reinterpret_cast<const char *>(length), 8);
    }
    header.append(QByteArray(4, '\0'));
    m_socket.write(header);
    m_socket.write(payload);
}

void LoadEnd::close()
{
    m_socket.write(QByteArray::fromHex("88820000000003e8"));  // 1000, masked with a zero key
}

void LoadEnd::abort()
{
    m_socket.abort();
    end();
}

void LoadEnd::end()
{
    if (m_ended)
        return;
    // Set before the callback, because an error and a disconnect can both report one failure and
    // onEnded may itself call abort().
    m_ended = true;
    if (onEnded)
        onEnded();
}

void LoadEnd::setReading(bool reading)
{
    m_reading = reading;
    // A limit of 1 keeps the socket from pulling in more, so unread data backs up towards the
    // sender; 0 means no limit. Bytes that already arrived may not raise readyRead again, hence
    // the direct readSome() below.
    m_socket.setReadBufferSize(reading ? 0 : 1);
    if (reading)
        readSome();
}

void LoadEnd::readSome()
{
    if (!m_reading)
        return;
    m_buffer += m_socket.readAll();
    if (!m_upgraded) {
        const qsizetype head = m_buffer.indexOf("\r\n\r\n");
        if (head < 0)
            return;
        m_status = m_buffer.left(m_buffer.indexOf("\r\n"));
        m_buffer.remove(0, head + 4);
        if (!m_status.startsWith("HTTP/1.1 101")) {
            m_socket.abort();
            end();
            return;
        }
        m_upgraded = true;
        if (onUpgraded)
            onUpgraded();
    }
    // Frames of the service: unmasked.
    for (;;) {
        const auto *b = reinterpret_cast<const uchar *>(m_buffer.constData());
        const qsizetype n = m_buffer.size();
        if (n < 2)
            return;
        qint64 length = b[1] & 0x7F;
        qsizetype offset = 2;
        if (length == 126) {
            if (n < 4)
                return;
            length = qFromBigEndian<quint16>(b + 2);
            offset = 4;
        } else if (length == 127) {
            if (n < 10)
                return;
            length = qint64(qFromBigEndian<quint64>(b + 2));
            offset = 10;
        }
        if (n < offset + length)
            return;
        const quint8 opcode = b[0] & 0x0F;
        const QByteArray payload = m_buffer.mid(offset, length);
        // Removed before the callback, which may call setReading(true) and so enter readSome()
        // again: the inner call then starts at the next frame.
        m_buffer.remove(0, offset + length);
        if (opcode == 0x1 && onText)
            onText(payload);
        else if (opcode == 0x2 && onBinary)
            onBinary(payload);
        else if (opcode == 0x9)
            m_socket.write(QByteArray::fromHex("8a80") + QByteArray(4, '\0'));  // an empty pong
    }
}

// Each byte depends on its absolute offset, so a chunk can be checked alone. For the host with
// index 2, offset 10 gives 10 * 31 + 15 = 325, and the mask leaves 69.
QByteArray loadPattern(int index, bool host, qint64 offset, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    const int step = host ? 31 : 17;
    const int start = host ? index * 7 + 1 : index * 3 + 5;
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((qint64(offset + i) * step + start) & 0xFF);
    return bytes;
}

} // namespace quelto::testkit
