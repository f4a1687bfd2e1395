import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quelto

// The application's root: the light brand theme, the workbench, the one open dialog and the
// short messages at the bottom.
Page {
    id: app
    required property var workbench
    required property var toaster
    property var dialogModel: null
    property string dialogKind: ""

    Material.theme: Material.Light
    Material.primary: "#3156D7"
    Material.accent: "#3156D7"
    background: Rectangle { color: "#F5F7FB" }

    Workbench {
        anchors.fill: parent
        model: app.workbench
    }

    Connections {
        target: app.workbench
        function onDialogOpened(dialog, kind) {
            app.dialogModel = dialog
            app.dialogKind = kind
            const files = { share: "ShareDialog.qml", join: "JoinDialog.qml", settings: "ServiceSetup.qml" }
            dialogHost.setSource(files[kind], { model: dialog })
        }
    }
    Connections {
        target: app.dialogModel
        ignoreUnknownSignals: true
        function onShownChanged() {
            if (app.dialogModel && !app.dialogModel.shown) {
                dialogHost.source = ""
                app.dialogKind = ""
                app.dialogModel = null
            }
        }
    }

    // While a dialog is open, the workbench beneath is dimmed and out of reach; the menu bar
    // above is not.
    Rectangle {
        anchors.fill: parent
        visible: app.dialogKind !== ""
        color: "#52000000"
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: function(wheel) { wheel.accepted = true }
        }
    }

    Loader {
        id: dialogHost
        anchors.fill: parent
    }

    ToolTip {
        parent: Overlay.overlay
        x: (parent.width - width) / 2
        y: parent.height - height - 32
        visible: app.toaster.message !== ""
        text: app.toaster.message
    }
}
