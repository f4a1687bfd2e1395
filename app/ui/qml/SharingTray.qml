import QtQuick
import Qt.labs.platform as Platform

// The sharing state in the desktop's system tray (StatusNotifierItem), with the same end as the
// indicator. Made only where TrayHost finds a tray.
Platform.SystemTrayIcon {
    id: tray
    property string text
    property string detail
    signal openRequested()
    signal endRequested()

    visible: available
    icon.source: "qrc:/quelto/icons/tray.png"
    tooltip: "Quelto远控 · " + text + (detail !== "" ? " · " + detail : "")
    menu: Platform.Menu {
        Platform.MenuItem {
            text: tray.text
            enabled: false
        }
        Platform.MenuItem {
            visible: tray.detail !== ""
            text: tray.detail
            enabled: false
        }
        Platform.MenuItem {
            text: "打开Quelto远控"
            onTriggered: tray.openRequested()
        }
        Platform.MenuItem {
            text: "停止共享"
            onTriggered: tray.endRequested()
        }
    }
    onActivated: openRequested()
}
