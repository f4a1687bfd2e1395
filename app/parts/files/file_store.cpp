#include "parts/files/file_store.h"

#include <QDir>
#include <QStandardPaths>

namespace quelto {

QString fitFileName(const QString &name, qsizetype maxBytes)
{
    if (name.toUtf8().size() <= maxBytes)
        return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
    QString stem = name.left(name.size() - extension.size());
    while (!stem.isEmpty() && (stem + extension).toUtf8().size() > maxBytes) {
        stem.chop(1);
        // Never leave half of a surrogate pair behind.
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return stem + extension;
}

namespace {

bool invisible(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
    case QChar::Other_PrivateUse:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

QString safeFileName(const QString &offered)
{
    QString name;
    for (const char32_t c : offered.toUcs4()) {
        if (c == U'/' || c == U'\\')
            name += u'_';
        else if (!invisible(c))
            name += QString::fromUcs4(&c, 1);
    }
    // Dots and spaces at the start go together, until neither is left: ". .bashrc" must not
    // end up as ".bashrc". Last of all, so that no later step can bring one back.
    const auto tidy = [](QString text) {
        qsizetype from = 0;
        while (from < text.size() && (text[from] == u'.' || text[from].isSpace()))
            ++from;
        text = text.mid(from).trimmed();
        if (text.startsWith(u'-'))
            text[0] = u'_';
        return text;
    };
    // Room for " (999)" when the name is taken.
    name = tidy(fitFileName(tidy(name), 255 - 6));
    return name.isEmpty() ? QStringLiteral("文件") : name;
}

QString defaultReceiveFolder()
{
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (downloads.isEmpty())
        downloads = QDir::homePath();
    return QDir(downloads).filePath(QStringLiteral("Quelto远控"));
}

QString numberedFileName(const QString &name, int number)
{
    if (number == 0)
        return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    const qsizetype split = dot > 0 ? dot : name.size();
    return name.left(split) + QStringLiteral(" (%1)").arg(number) + name.mid(split);
}

std::unique_ptr<IncomingFile> IncomingFile::create(const QString &folder, const QString &name, QString *error)
{
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("无法创建文件夹 %1").arg(folder);
        return nullptr;
    }
    std::unique_ptr<IncomingFile> file(new IncomingFile(folder, name));
    file->m_file.setFileTemplate(QDir(folder).filePath(QStringLiteral(".quelto-XXXXXX.part")));
    if (!file->m_file.open()) {
        *error = QStringLiteral("无法在 %1 中保存文件").arg(folder);
        return nullptr;
    }
    return file;
}

IncomingFile::~IncomingFile() = default;  // an uncommitted temporary file removes itself

bool IncomingFile::write(QByteArrayView bytes)
{
    if (m_file.write(bytes.data(), bytes.size()) != bytes.size())
        return false;
    m_hash.addData(bytes);
    m_written += bytes.size();
    return true;
}

std::optional<QString> IncomingFile::commit(const QByteArray &sha256, QString *error)
{
    if (!m_file.flush()) {
        *error = QStringLiteral("无法写入文件，可能磁盘已满");
        m_file.remove();
        return std::nullopt;
    }
    if (m_hash.result() != sha256) {
        *error = QStringLiteral("内容校验不一致，文件已删除");
        m_file.remove();
        return std::nullopt;
    }
    m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                          | QFileDevice::ReadOther);
    const QDir folder(m_folder);
    // A rename never replaces a file: a name taken meanwhile just tries the next one.
    for (int number = 0; number < 1000; ++number) {
        const QString path = folder.filePath(numberedFileName(m_name, number));
        if (QFileInfo::exists(path))
            continue;
        if (m_file.rename(path)) {
            // Saved: it is no temporary file any more, whatever path the rename took.
            m_file.setAutoRemove(false);
            return path;
        }
    }
    *error = QStringLiteral("无法保存文件");
    m_file.remove();
    return std::nullopt;
}

} // namespace quelto
