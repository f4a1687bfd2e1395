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
    // HOME + "/Library/Application Support/QueltoRemote/service.txt"; none without HOME.
    static std::optional<QString> _settingsFile();
};

} // namespace quelto
