#pragma once

#include "support/support.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>

namespace quelto::testkit {

// A WebSocket client written by hand, for what a well-behaved client never sends.
struct RawWebSocket {
    QTcpSocket socket;

    // `headers`: more header lines, each ending in "\r\n".
    bool open(int port, const QString &room, const QByteArray &role = "host", const QByteArray &headers = {})
    {
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (!socket.waitForConnected(3000))
            return false;
        socket.write("GET /v1/" + role + "/" + room.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     + headers + "\r\n");
        QByteArray answer;
        const bool upgraded = spinUntil([&] {
            answer += socket.readAll();
            return answer.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
        }) && answer.startsWith("HTTP/1.1 101");
        early = answer.mid(answer.indexOf("\r\n\r\n") + 4);
        status = answer.left(answer.indexOf("\r\n"));
        return upgraded;
    }
    QByteArray early;   // what came right behind the upgrade
    QByteArray status;  // the answer's status line
    // A masked frame (the mask is zero: the payload goes as it is).
    void send(quint8 first, const QByteArray &payload)
    {
        QByteArray frame;
        frame.append(char(first));
        if (payload.size() < 126) {
            frame.append(char(0x80 | payload.size()));
        } else {
            frame.append(char(0x80 | 126));
            frame.append(char(payload.size() >> 8));
            frame.append(char(payload.size() & 0xFF));
        }
        frame.append(QByteArray(4, '\0'));
        frame.append(payload);
        socket.write(frame);
    }
    // A frame header that announces `length` bytes, masked, with no payload yet.
    void announce(quint8 first, quint16 length)
    {
        const char header[] = {char(first), char(0x80 | 126), char(length >> 8), char(length & 0xFF), 0, 0, 0, 0};
        socket.write(header, sizeof header);
    }
    bool closedByPeer(core::Millis limit = core::Millis(3000))
    {
        return spinUntil([&] {
            socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, limit);
    }
};

} // namespace quelto::testkit
