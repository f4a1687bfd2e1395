#pragma once

#include "protocol/files.h"
#include "session/frames.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace quelto {

// The parts' lines that bytes follow: a clipboard text ("clip N") and a file line ("file …", a
// block after "file data"). Both ends read them the same way; which part takes them, and whether
// it was agreed, is the caller's.
enum class PartKind { none, clip, file };

// Which part `line` belongs to, by its word alone: nothing is read.
PartKind partKind(QByteArrayView line);

struct PartLine {
    std::optional<QString> clip;   // a clipboard text
    std::optional<FileLine> file;  // a file line
    QByteArray block;              // the bytes of "file data"
};

// The line (one of `partKind`'s) with the bytes that follow it, read whole from `reader`; a format
// error for a malformed one. The caller keeps the reader alive while it waits.
QCoro::Task<PartLine> readPartLine(QByteArray line, FrameReader *reader);

} // namespace quelto
