#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace quelto {

// The file-transfer extension: a guest that speaks it offers "files":1 in a request with frames;
// a host that speaks it confirms with this line, the last of the confirmations, when it approves.
// From then on either side may offer files, the other accepts or declines each, and an accepted
// file goes in blocks that the receiver acknowledges, so the sender never has more of it on the
// way than the link holds.
inline constexpr int kFilesExtensionVersion = 1;
inline const QString kFilesAgreementLine = QStringLiteral("files/1");
// The largest file one offer may announce.
inline constexpr qint64 kMaxFileBytes = 4294967296LL;
// The most bytes one "file data" line announces.
inline constexpr qsizetype kMaxFileBlockBytes = 65536;
// The most UTF-8 bytes of a name on the wire.
inline constexpr qsizetype kMaxFileNameBytes = 255;
inline constexpr qint64 kMaxFileId = 2147483647;

// One line of the extension. Who sent it tells whose transfer `id` numbers: offer, data, end and
// abort come from the sender of the file, the others from its receiver.
struct FileLine {
    enum class Kind { offer, accept, decline, data, ack, end, done, failed, abort };
    Kind kind = Kind::offer;
    qint64 id = 0;
    // offer: the file's size; data: the bytes that follow; ack: all bytes stored so far.
    qint64 number = 0;
    QString name;      // offer
    QByteArray sha256; // end: the 32 bytes of the whole file's SHA-256

    // None for a line that is not one of the extension's; a format error for a "file" line
    // that is malformed or out of bounds.
    static std::optional<FileLine> parse(const QByteArray &line);
    // The line with its newline (the bytes of a data line follow it).
    QByteArray encode() const;

    static FileLine offer(qint64 id, qint64 size, const QString &name);
    static FileLine answer(Kind kind, qint64 id, qint64 number = 0);
    static FileLine end(qint64 id, QByteArray sha256);
};

} // namespace quelto
