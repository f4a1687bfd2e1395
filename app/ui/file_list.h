#pragma once

#include "parts/files/file_transfers.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <limits>
#include <set>

namespace quelto::ui {

// The files of one session as the person sees them: a row per file either way with its name,
// what is happening to it (in words, with bytes, rate and time left while it moves) and what
// can be done (accept or decline an offer, cancel, open the folder it was saved in). The rows
// stay when the session ends, until the dialog goes.
class FileTransferList : public QAbstractListModel {
    Q_OBJECT
    // Both sides agreed to transfer files in the current session: files can be sent.
    Q_PROPERTY(bool available READ available NOTIFY availableChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool anyFinished READ anyFinished NOTIFY rowsChanged)
    // The offers waiting for this person's answer, in words ("「报告.pdf」（2.4 MB）"); empty
    // when none waits.
    Q_PROPERTY(QString offerLine READ offerLine NOTIFY rowsChanged)
    // Where the file dialog starts.
    Q_PROPERTY(QUrl startFolder READ startFolder CONSTANT)
    // Where received files go, as people read it.
    Q_PROPERTY(QString folderLine READ folderLine NOTIFY availableChanged)

public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        IncomingRole,
        NameRole,
        StateRole,
        LineRole,
        ProgressRole,
        MovingRole,
        CanAnswerRole,
        CanAcceptRole,
        CanCancelRole,
        CanOpenRole,
    };
    // `peer` names the other side in the rows ("对方", "机主").
    explicit FileTransferList(QString peer, QObject *parent = nullptr);

    // The session's transfers (none: the session is over, or never agreed; the rows stay).
    void attach(FileTransfers *files);

    bool available() const { return m_files && !m_files->isEnded(); }
    int count() const { return int(m_rows.size()); }
    bool anyFinished() const;
    QString folderLine() const;
    QUrl startFolder() const;
    QString offerLine() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Files chosen or dropped by the person; folders and what is not a local file are said in
    // their rows.
    Q_INVOKABLE void send(const QList<QUrl> &urls);
    Q_INVOKABLE void accept(int key);
    Q_INVOKABLE void decline(int key);
    Q_INVOKABLE void cancel(int key);
    Q_INVOKABLE void openFolder(int key);
    // Rows of finished transfers go from the list.
    Q_INVOKABLE void clearFinished();

signals:
    void availableChanged();
    void countChanged();
    void rowsChanged();

private:
    struct Row {
        FileTransfers::Transfer transfer;
        double rate = 0;  // bytes per second, smoothed
        qint64 sampledMoved = 0;
        qint64 sampledAt = -1;
    };
    void refresh();
    QString line(const Row &row) const;

    QString m_peer;
    QPointer<FileTransfers> m_files;
    std::vector<Row> m_rows;
    std::set<int> m_cleared;
    qint64 m_free = std::numeric_limits<qint64>::max();  // where received files go, last asked
    QTimer m_refresh;
    QElapsedTimer m_clock;
};

// The time a transfer still needs, as people say it: "还剩 5 秒", "还剩 3 分钟".
QString timeLeftText(double seconds);

} // namespace quelto::ui
