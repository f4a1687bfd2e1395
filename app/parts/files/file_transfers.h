#pragma once

#include "parts/files/file_store.h"
#include "parts/files/send_window.h"
#include "protocol/files.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <vector>

namespace quelto {

// One side's files in a session whose two sides agreed to transfer them: the files this person
// sends (offered, then sent one at a time once the other person accepts) and the ones the other
// side offers (shown to this person, who accepts or declines each; nothing is written before
// that). Lines of the other side come in through `received`; lines for it go out through the
// writer given at construction.
class FileTransfers : public QObject {
    Q_OBJECT
public:
    enum class State {
        asking,    // incoming: waits for this person's answer
        waiting,   // outgoing: waits for the other person's answer
        queued,    // outgoing: accepted, waits for the files before it
        moving,    // bytes on the way
        checking,  // outgoing: everything sent, waits for the receiver's verdict
        done,
        declined,
        cancelled,
        failed,
    };
    struct Transfer {
        int key = 0;
        bool incoming = false;
        qint64 id = 0;
        QString name;
        qint64 size = 0;
        qint64 moved = 0;  // stored (incoming) or acknowledged by the receiver (outgoing)
        qint64 sent = 0;   // outgoing: written to the connection
        State state = State::asking;
        bool accepted = false;
        bool byPeer = false;  // the other side ended it
        QString note;         // why it ended
        QString path;         // the file sent, or where the received one was saved
        bool finished() const { return state >= State::done; }
    };
    // Offers of the other side waiting for an answer or on their way at once; more are declined
    // without asking.
    static constexpr int kMaxOpenIncoming = 64;
    // Offers of the other side kept in all, ended ones too; later ones are declined unseen, so a
    // peer that offers and withdraws without end fills nothing.
    static constexpr int kMaxIncoming = 1000;
    // Free space an accepted file must leave on the disk, beyond what accepted files still need.
    static constexpr qint64 kFreeSpaceMargin = 16 * 1024 * 1024;
    // Offers declined unseen that are remembered (so that their late lines are told from lines
    // for IDs never offered); a peer that goes past them ends the session.
    static constexpr int kMaxUnseen = 10000;

    // `write` sends bytes to the other side; `room` says whether the connection has room for a
    // block now (it counts what the connection still holds for the peer, which the peer's
    // acknowledgements know nothing of). Call `resume` when room comes back.
    FileTransfers(QString folder, std::function<void(const QByteArray &)> write, std::function<bool()> room = {},
                  QObject *parent = nullptr);
    ~FileTransfers() override;

    const std::vector<Transfer> &transfers() const { return m_transfers; }
    const QString &folder() const { return m_folder; }
    // Where the free space for received files is asked (the disk of the folder unless set).
    void setFreeSpace(std::function<qint64()> freeSpace) { m_freeSpace = std::move(freeSpace); }
    bool isEnded() const { return m_ended; }

    // Offers each file; what cannot be sent (a folder, unreadable, too large) becomes a failed
    // row with the reason.
    void send(const QStringList &paths);
    void accept(int key);
    void decline(int key);
    // Stops a transfer either way; a partly received file is removed.
    void cancel(int key);

    // A line of the other side, and for "file data" its bytes. A format error when the line
    // breaks the conversation (the session then ends).
    void received(const FileLine &line, const QByteArray &block = {});
    // The connection has room again: sending goes on.
    void resume() { pump(); }
    // The session is over: what is unfinished ends, partly received files are removed. `byUs`:
    // this person ended it, so their rows do not say the connection was lost.
    void end(bool byUs = false);

signals:
    // A transfer was added or changed its state.
    void changed();
    // Only bytes moved.
    void progressed();

private:
    // What tells one version of a file from another: its size and when it was last written.
    struct Version {
        qint64 size = 0;
        qint64 modifiedNs = 0;
        bool operator==(const Version &) const = default;
    };
    static std::optional<Version> fileVersion(const QFile &file);
    struct Sending {
        int key;
        QFile file;
        QCryptographicHash hash{QCryptographicHash::Sha256};
        std::optional<Version> version;  // as the file was when sending began
    };

    Transfer *find(int key);
    Transfer *find(bool incoming, qint64 id);
    Transfer &add(bool incoming, qint64 id, QString name, qint64 size, State state);
    void write(const FileLine &line, const QByteArray &block = {});
    void setState(Transfer &transfer, State state);
    void finish(Transfer &transfer, State state, QString note, bool byPeer);
    void receivedAsSender(Transfer &transfer, const FileLine &line);
    void receivedAsReceiver(Transfer &transfer, const FileLine &line, const QByteArray &block);
    void pump();
    qint64 nowUs() const { return m_clock.nsecsElapsed() / 1000; }

    QString m_folder;
    std::function<void(const QByteArray &)> m_write;
    std::function<bool()> m_room;
    std::function<qint64()> m_freeSpace;
    std::vector<Transfer> m_transfers;
    std::map<int, std::unique_ptr<IncomingFile>> m_files;
    std::unique_ptr<Sending> m_sending;
    SendWindow m_window;
    QElapsedTimer m_clock;
    int m_nextKey = 1;
    qint64 m_lastOutgoingId = 0;
    qint64 m_lastIncomingId = 0;
    std::set<qint64> m_unseen;  // offers of the other side declined without asking
    bool m_ended = false;
    bool m_pumping = false;
    bool m_shapeChanged = false;  // a row added or a state changed while a line was handled
};

// The free space where `folder` is or would be made.
qint64 availableBytes(const QString &folder);

// Sizes as people read them: "980 B", "12.3 KB", "4.5 MB", "1.2 GB".
QString fileSizeText(qint64 bytes);

} // namespace quelto
