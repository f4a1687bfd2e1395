#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <optional>

namespace quelto {

// The built-in pairing service: none. We run no public service, so pairing is used only when
// the user (or QUELTO_RELAY_URL) names one.
inline constexpr char kDefaultServiceAddress[] = "";
inline constexpr qint64 kSettingsFileLimit = 1024;

// Which pairing service this machine uses: the settings file, else QUELTO_RELAY_URL, else the
// built-in default.
class PairingSettings {
public:
    static QCoro::Task<std::optional<QUrl>> load();
    static QCoro::Task<void> save(QUrl address);
    // Where Linux programs keep settings: $XDG_CONFIG_HOME (else HOME + "/.config") +
    // "/quelto-remote/service.txt", beside the screencast token; none without either.
    static std::optional<QString> _settingsFile();
    // Where earlier versions kept it: HOME + "/Library/Application Support/QueltoRemote/
    // service.txt". Still read while the file above does not exist; never written.
    static std::optional<QString> _earlierSettingsFile();
};

} // namespace quelto
