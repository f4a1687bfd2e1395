import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quelto

// The remote screen with a header that says what the host allowed. Fills the whole window.
Popup {
    id: view
    required property var frames
    required property string label
    property bool controlling: false
    // The host confirmed the input extension.
    property bool extendedInput: false
    property bool typing: false
    property string typingLine: ""
    signal closeRequested()
    signal input(string command)
    signal sendClipboard()
    signal cancelTyping()

    parent: Overlay.overlay
    x: 0; y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    closePolicy: Popup.NoAutoClose
    padding: 0
    visible: true

    background: Rectangle { color: "#1E2230" }

    contentItem: ColumnLayout {
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 60
            color: "white"
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 12
                IconTile { name: "desktop_windows" }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Label {
                        id: title
                        text: view.controlling ? "机主已允许操作" : "机主已允许查看"
                        font.bold: true
                        font.pixelSize: 16
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Label {
                        Layout.fillWidth: true
                        text: view.frames.hasFrame
                              ? view.label + " · " + view.frames.frameWidth + " × " + view.frames.frameHeight
                              : view.label
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: Material.secondaryTextColor
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Label {
                    visible: text !== ""
                    text: view.typingLine
                    color: Material.secondaryTextColor
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Switch {
                    id: shortcuts
                    visible: view.controlling && view.extendedInput
                    checked: true
                    text: "发送快捷键"
                    focusPolicy: Qt.NoFocus
                    ToolTip.visible: hovered
                    ToolTip.text: "开启时，Ctrl、Alt 等组合键发给对方电脑"
                    Accessible.name: text
                    Accessible.onToggleAction: toggle()
                    Accessible.onPressAction: toggle()
                }
                ActionButton {
                    visible: view.controlling
                    kind: "text"
                    iconName: view.typing ? "stop" : "content_paste"
                    text: view.typing ? "停止发送" : "发送剪贴板文字"
                    focusPolicy: Qt.NoFocus
                    onClicked: view.typing ? view.cancelTyping() : view.sendClipboard()
                }
                ActionButton {
                    kind: "outlined"
                    iconName: "close"
                    text: "结束连接"
                    onClicked: view.closeRequested()
                }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Label {
                anchors.centerIn: parent
                visible: !view.frames.hasFrame
                text: "正在等待对方的首帧画面…"
                color: "#C9CFDD"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            DesktopView {
                id: screen
                anchors.fill: parent
                visible: view.frames.hasFrame
                feed: view.frames
                interactive: view.controlling
                extended: view.extendedInput
                shortcuts: shortcuts.checked
                Accessible.role: Accessible.Graphic
                Accessible.name: "对方的屏幕"
                onInput: function(command) { view.input(command) }
            }
        }
    }
}
