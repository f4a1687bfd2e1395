/*
 * Sorts a line by its leading word, then reads the raw bytes it announces from the same reader, so
 * that the next line starts right after them.
 */
#include "session/part_lines.h"

#include "core/errors.h"
#include "protocol/clipboard.h"

namespace quelto {

PartKind partKind(QByteArrayView line)
{
    if (line.startsWith("clip "))
        return PartKind::clip;
    if (line.startsWith("file "))
        return PartKind::file;
    return PartKind::none;
}

QCoro::Task<PartLine> readPartLine(QByteArray line, FrameReader *reader)
{
    PartLine part;
    if (const auto bytes = parseClipLine(line)) {
        part.clip = clipText(co_await reader->nextBlock(*bytes));
        co_return part;
    }
    part.file = FileLine::parse(line);
    if (!part.file)
        throw FormatError("Unexpected session state");
    // Other file lines have no bytes after them and leave the block empty.
    if (part.file->kind == FileLine::Kind::data)
        part.block = co_await reader->nextBlock(part.file->number);
    co_return part;
}

} // namespace quelto
