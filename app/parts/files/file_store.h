#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QTemporaryFile>
#include <memory>
#include <optional>

namespace quelto {

// The name a file from the other machine is saved under: no path separators, no control or
// invisible formatting characters, no leading dots (no hidden files, no ".."), no leading dash,
// at most 255 bytes of UTF-8 with its extension kept; "文件" when nothing is left.
QString safeFileName(const QString &offered);

// `name` cut to at most `maxBytes` of UTF-8, its extension kept when it is a short one.
QString fitFileName(const QString &name, qsizetype maxBytes);

// The folder received files go to: 「Quelto远控」 in the person's downloads.
QString defaultReceiveFolder();

// A file being received: written under a temporary hidden name in the folder, and only once its
// whole content is verified, renamed to a free name (never replacing a file) and made readable,
// never executable. Dropped unfinished, nothing of it stays.
class IncomingFile {
public:
    // A temporary file in `folder` (made when missing); none, with the reason, when it cannot be.
    static std::unique_ptr<IncomingFile> create(const QString &folder, const QString &name, QString *error);
    ~IncomingFile();

    bool write(QByteArrayView bytes);
    qint64 written() const { return m_written; }
    // The path it was saved under; none when its SHA-256 is not `sha256` or it could not be
    // renamed (the temporary file is removed either way).
    std::optional<QString> commit(const QByteArray &sha256, QString *error);

private:
    IncomingFile(QString folder, QString name) : m_folder(std::move(folder)), m_name(std::move(name)) {}

    QString m_folder;
    QString m_name;
    QTemporaryFile m_file;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    qint64 m_written = 0;
};

// The candidates for a name, in order: "a.txt", "a (1).txt", "a (2).txt", ...
QString numberedFileName(const QString &name, int number);

} // namespace quelto
