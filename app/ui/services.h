#pragma once

#include "engine/messenger.h"
#include "parts/desktop/desktop_source.h"
#include "session/timings.h"
#include "p2p/peer_bridge.h"
#include "pairing/pair_session.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quelto::ui {

using SettingsLoader = std::function<QCoro::Task<std::optional<QUrl>>()>;
using SettingsSaver = std::function<QCoro::Task<void>(QUrl)>;
using AddressLister = std::function<QCoro::Task<QList<QHostAddress>>()>;
using ServiceChecker = std::function<QCoro::Task<void>(QUrl)>;
using RecordCallback = std::function<void(const QString &device, AccessMode access)>;
using DesktopFactory = std::function<std::shared_ptr<DesktopSource>()>;

// The limits of the dialogs themselves, on top of those of the session and the pairing client.
struct DialogTimings {
    std::chrono::milliseconds requestAfterPairing{15000};  // host: pairing connection to request
    std::chrono::milliseconds routeLimit{45000};           // host: receipt to peer-to-peer route
    std::chrono::milliseconds requestAfterRoute{15000};    // host: route to request
    SessionTimings session;
    PairingTimings pairing;
};

// What the workbench hands to the dialogs it opens. The defaults are the real parts; tests
// replace single members.
struct Services {
    SettingsLoader loadSettings;
    SettingsSaver saveSettings;
    ServiceChecker checkService;
    BridgeStarter startBridge;
    AddressLister listAddresses;
    DesktopFactory desktop;
    DialogTimings timings;
    // Where files from the other side are saved; empty: the person's downloads.
    QString receiveFolder;
};

// The real parts; `desktop` reaches the runner's desktop channel on `messenger`.
Services defaultServices(engine::Messenger *messenger);

// Deletes a QObject on a later turn: flows that still hold a pointer to it re-check before use.
struct LaterDeleter {
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};
template<typename T>
using Owned = std::unique_ptr<T, LaterDeleter>;

} // namespace quelto::ui
