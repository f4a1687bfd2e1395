import QtQuick
import QtQuick.Window
import Quelto

// A request that arrives while the window is not in front: a desktop notification and the
// window marked as wanting attention, so a host who went to the chat sees it. Clicking the
// notification only brings the window forward; answering stays in the window.
Item {
    id: alert
    property bool asking: false
    property string summary
    property string text

    function bringForward() {
        const window = Window.window
        if (!window)
            return
        if (window.visibility === Window.Minimized)
            window.showNormal()
        window.raise()
        window.requestActivate()
    }

    DesktopNotice {
        id: notice
        onActivated: alert.bringForward()
    }

    // Later in this turn of the event loop: the texts change with the state and may not have
    // been re-read yet when `asking` is.
    onAskingChanged: Qt.callLater(alert.announce)
    function announce() {
        const window = Window.window
        if (alert.asking && window && !window.active) {
            notice.show(alert.summary, alert.text)
            window.alert(0)
        } else if (!alert.asking) {
            notice.withdraw()
        }
    }
    Component.onDestruction: notice.withdraw()
}
