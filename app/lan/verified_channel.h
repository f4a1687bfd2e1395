#pragma once

#include "core/async.h"
#include "lan/invitation.h"
#include "session/socket_stream.h"

#include <QObject>
#include <memory>

namespace quelto {

// The guest's end of the TLS connection to a host, accepted only when the host's
// certificate has the invitation's fingerprint. Certificate authorities, host names and
// validity dates play no part.
class VerifiedChannel : public QObject {
    Q_OBJECT
public:
    static QCoro::Task<std::unique_ptr<VerifiedChannel>> connect(LanInvitation invitation, core::Millis limit,
                                                                 core::CancelSignal cancel);

    ~VerifiedChannel() override;

    // The received bytes, one listener; pulling nothing pauses reading.
    ByteSource &incoming() { return *m_stream; }
    void writeln(const QString &text) { m_stream->writeln(text); }
    void write(const QByteArray &bytes) { m_stream->write(bytes); }
    void close() { m_stream->close(); }
    bool isClosed() const { return m_stream->isClosed(); }
    SocketStream &stream() { return *m_stream; }

private:
    explicit VerifiedChannel(QSslSocket *socket);
    SocketStream *m_stream;
};

} // namespace quelto
