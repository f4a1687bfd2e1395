/*
 * Fills the dialogs' service table with the real settings store, pairing check, bridge starter,
 * address list and desktop, each wrapped as a callable so that it runs only when a dialog asks for
 * it.
 */
#include "ui/services.h"

#include "desktop/native_desktop.h"
#include "p2p/direct_invite.h"
#include "pairing/settings.h"

namespace quelto::ui {

Services defaultServices(engine::Messenger *messenger)
{
    Services services;
    services.loadSettings = [] { return PairingSettings::load(); };
    services.saveSettings = [](QUrl address) { return PairingSettings::save(std::move(address)); };
    services.checkService = [](QUrl address) { return PairSession::checkService(std::move(address)); };
    services.startBridge = defaultBridgeStarter();
    services.listAddresses = [] { return DirectInvite::interfaceAddresses(); };
    // The factory may be called after the messenger is destroyed; the QPointer then yields null
    // instead of a dangling pointer.
    QPointer<engine::Messenger> channel(messenger);
    services.desktop = [channel] { return std::make_shared<NativeDesktop>(channel.data()); };
    return services;
}

} // namespace quelto::ui
