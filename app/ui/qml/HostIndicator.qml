import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window

// Above other windows at the top centre of the primary screen while someone sees or controls
// this computer, whatever happens to the main window: what they may do, and a button that ends
// it at once. It never takes the keyboard focus from what the host is doing.
Window {
    id: bar
    property string text
    // What else is shared, when anything is (the clipboard).
    property string detail
    signal endRequested()

    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    title: "Quelto远控 · 共享中"
    // Square and opaque: without a compositor a transparent corner shows black.
    color: "#B3261E"
    width: content.implicitWidth + 24
    height: 48
    x: Screen.virtualX + (Screen.width - width) / 2
    y: Screen.virtualY

    Item {
        anchors.fill: parent
        RowLayout {
            id: content
            anchors.centerIn: parent
            spacing: 10
            Icon {
                name: "screen_share"
                size: 20
                color: "white"
            }
            Label {
                text: bar.text
                color: "white"
                font.bold: true
                font.pixelSize: 15
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                visible: bar.detail !== ""
                text: bar.detail
                color: "white"
                font.pixelSize: 13
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Button {
                id: stop
                text: "停止共享"
                flat: true
                focusPolicy: Qt.NoFocus
                Material.foreground: "white"
                onClicked: bar.endRequested()
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.onPressAction: stop.clicked()
            }
        }
    }
}
