/*
 * Keeps the pairing service's address in a small text file. load() tries the current path, then
 * the earlier one, and turns to the environment variable and the built-in default only when
 * neither file exists. save() writes to the current path alone, through a temporary file that is
 * renamed into place. Both report failures as exceptions.
 */
#include "pairing/settings.h"

#include "core/errors.h"
#include "core/text.h"
#include "pairing/pair_invite.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace quelto {

std::optional<QString> PairingSettings::_settingsFile()
{
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!config.isEmpty() && QDir::isAbsolutePath(config))
        return config + QStringLiteral("/quelto-remote/service.txt");
    if (!qEnvironmentVariableIsSet("HOME"))
        return std::nullopt;
    return qEnvironmentVariable("HOME") + QStringLiteral("/.config/quelto-remote/service.txt");
}

std::optional<QString> PairingSettings::_earlierSettingsFile()
{
    if (!qEnvironmentVariableIsSet("HOME"))
        return std::nullopt;
    return qEnvironmentVariable("HOME") + QStringLiteral("/Library/Application Support")
        + QStringLiteral("/QueltoRemote/service.txt");
}

QCoro::Task<std::optional<QUrl>> PairingSettings::load()
{
    // Being set is enough: an empty QUELTO_RELAY_URL still overrides the built-in default, and
    // without a settings file load() then returns nullopt.
    const QString fallback = qEnvironmentVariableIsSet("QUELTO_RELAY_URL") ? qEnvironmentVariable("QUELTO_RELAY_URL")
                                                                           : QString::fromLatin1(kDefaultServiceAddress);
    auto path = _settingsFile();
    if (!path || !QFileInfo::exists(*path))
        path = _earlierSettingsFile();
    // A file that exists decides alone: if it cannot be opened or is too long, load() throws
    // rather than fall back to the environment.
    if (path && QFileInfo::exists(*path)) {
        QFile file(*path);
        if (!file.open(QIODevice::ReadOnly))
            throw FileSystemError(file.errorString(), *path);
        if (file.size() > kSettingsFileLimit)
            throw FormatError("服务配置过长");
        // Read one byte past the limit in case the file grew since it was measured.
        const QByteArray bytes = file.read(kSettingsFileLimit + 1);
        if (bytes.size() > kSettingsFileLimit)
            throw FormatError("服务配置过长");
        co_return serviceAddress(core::decodeUtf8Strict(bytes));
    }
    if (fallback.isEmpty())
        co_return std::nullopt;
    co_return serviceAddress(fallback);
}

QCoro::Task<void> PairingSettings::save(QUrl address)
{
    const auto path = _settingsFile();
    if (!path)
        throw FileSystemError(QStringLiteral("Missing app settings directory"), QString());
    const QFileInfo info(*path);
    if (!QDir().mkpath(info.absolutePath()))
        throw FileSystemError(QStringLiteral("Cannot create folder"), info.absolutePath());

    // Placed in the target's own folder because rename(2) cannot cross file systems. Process id
    // and microseconds keep the names of concurrent writers apart.
    const QString temporary = *path + u'.' + QString::number(QCoreApplication::applicationPid()) + u'.'
        + QString::number(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
    {
        // The inner scope closes the file before the rename.
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            QFile::remove(temporary);
            throw FileSystemError(file.errorString(), temporary);
        }
        const QByteArray bytes = serviceAddressText(address).toUtf8();
        // flush() brings a write error such as a full disk to light while the old settings file is
        // still untouched.
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            // Copied first, since close() resets the file's error text.
            const QString reason = file.errorString();
            file.close();
            QFile::remove(temporary);
            throw FileSystemError(reason, temporary);
        }
    }
    // rename(2) replaces the settings file in one step; QFile::rename would refuse to overwrite.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(*path).constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(temporary);
        throw FileSystemError(reason, *path);
    }
    if (QFileInfo::exists(temporary))
        QFile::remove(temporary);
    co_return;
}

} // namespace quelto
