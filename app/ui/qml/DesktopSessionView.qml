import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import Quelto

// The remote screen with a header that says what the host allowed. Fills the window's content,
// below the menu bar, which stays usable; in full screen the picture takes the whole screen and
// the header slides in when the pointer reaches the top edge.
Item {
    id: view
    required property var frames
    required property string label
    property bool controlling: false
    // The host confirmed the input extension.
    property bool extendedInput: false
    property bool taps: false
    property bool typing: false
    property string typingLine: ""
    // Whether the host shares its clipboard now (empty: no shared clipboard in this session).
    property string clipboardLine: ""
    // The host agreed to share the clipboard: this person's own switch is shown.
    property bool clipboardAgreed: false
    property bool clipboardHere: true
    // The session's files either way (a FileTransferList); none in a session without them.
    property var files: null
    readonly property bool filesAvailable: files !== null && files.available
    // Whose screen the picture is, for screen readers.
    readonly property string pictureName: frames.hasFrame
        ? "机主的屏幕 · " + frames.frameWidth + " × " + frames.frameHeight : "机主的屏幕"
    readonly property bool fullScreen: Window.window !== null && Window.window.visibility === Window.FullScreen
    signal closeRequested()
    signal input(string command)
    signal sendClipboard()
    signal cancelTyping()
    signal clipboardHereToggled(bool shared)

    anchors.fill: parent

    // How the window was shown before full screen, to return to it.
    property int shownBefore: Window.Windowed
    function toggleFullScreen() {
        const window = Window.window
        if (!window)
            return
        if (view.fullScreen) {
            window.visibility = view.shownBefore === Window.Maximized ? Window.Maximized : Window.Windowed
        } else {
            view.shownBefore = window.visibility
            window.visibility = Window.FullScreen
            header.reveal()
        }
    }
    // The program's window never stays full screen without the remote view in it.
    Component.onDestruction: if (view.fullScreen && Window.window) Window.window.visibility = view.shownBefore === Window.Maximized ? Window.Maximized : Window.Windowed
    onFullScreenChanged: {
        if (ApplicationWindow.menuBar)
            ApplicationWindow.menuBar.visible = !view.fullScreen
    }

    Shortcut { sequence: "F11"; onActivated: view.toggleFullScreen() }
    Shortcut { sequence: "Escape"; enabled: view.fullScreen; onActivated: view.toggleFullScreen() }

    Rectangle {
        anchors.fill: parent
        color: "#1E2230"
    }

    Item {
        id: pictureArea
        anchors.fill: parent
        anchors.topMargin: view.fullScreen ? 0 : header.height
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
            taps: view.taps
            shortcuts: shortcuts.checked
            Accessible.role: Accessible.Graphic
            Accessible.name: view.pictureName
            onInput: function(command) { view.input(command) }
        }
        // Files dropped on the host's screen are offered to the host.
        DropArea {
            anchors.fill: parent
            enabled: view.filesAvailable
            onEntered: function(drag) { drag.accepted = drag.hasUrls }
            onDropped: function(drop) {
                if (drop.hasUrls) {
                    view.files.send(drop.urls)
                    drop.accept(Qt.CopyAction)
                    transfers.shown = true
                }
            }
            Rectangle {
                anchors.fill: parent
                visible: parent.containsDrag
                color: "#332F6FED"
                border.color: "#2F6FED"
                border.width: 3
                Label {
                    anchors.centerIn: parent
                    text: "松开鼠标，把文件发给机主"
                    color: "white"
                    font.pixelSize: 20
                    background: Rectangle { color: "#CC1E2230"; radius: 8 }
                    padding: 12
                }
            }
        }

        // The files of the session, over the picture's upper right corner while there are any.
        // Hung from the top: a new row goes below the others, so no row moves under the pointer.
        Pane {
            id: transfers
            property bool shown: true
            visible: view.files !== null && view.files.count > 0 && shown
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            width: Math.min(380, parent.width - 24)
            padding: 12
            Material.elevation: 6
            background: Rectangle { color: "white"; radius: 10 }
            contentItem: FileTransferPanel {
                id: transferPanel
                files: view.files
                collapsible: true
                // Whatever is above the list (its title, the folder) and the pane's own margins.
                maxListHeight: Math.max(120, pictureArea.height - 24 - 24 - 70)
                onCollapseRequested: transfers.shown = false
            }
        }
        Connections {
            target: view.files
            // A new offer or file shows the list again.
            property int seen: 0
            function onCountChanged() {
                if (view.files.count > seen)
                    transfers.shown = true
                seen = view.files.count
            }
        }
    }
    // A file the host offers while this window is not in front.
    RequestAlert {
        asking: view.files !== null && view.files.offerLine !== ""
        summary: "Quelto远控：机主想发送文件给你"
        text: view.files !== null ? view.files.offerLine : ""
    }
    SendFileDialog {
        id: fileChooser
        files: view.files
        onChosen: function(urls) {
            view.files.send(urls)
            transfers.shown = true
        }
    }

    // In full screen: the top edge that brings the header back.
    Item {
        visible: view.fullScreen
        width: parent.width
        height: 4
        HoverHandler { onHoveredChanged: if (hovered) header.reveal() }
    }

    Rectangle {
        id: header
        // Shown: always in a window; in full screen while the pointer is on it or just came.
        property bool shown: !view.fullScreen || hover.hovered || lingering.running
        function reveal() { lingering.restart() }
        width: parent.width
        height: 60
        y: shown ? 0 : -height
        color: "white"
        Behavior on y { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        HoverHandler { id: hover }
        Timer { id: lingering; interval: 1500 }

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
            // The shared clipboard's state: an icon, and its words where the header has room for
            // them besides the picture's size (a tooltip otherwise).
            Item {
                visible: view.clipboardLine !== ""
                implicitWidth: clipboardState.implicitWidth
                implicitHeight: clipboardState.implicitHeight
                Accessible.role: Accessible.StaticText
                Accessible.name: view.clipboardLine
                HoverHandler { id: clipboardHover }
                ToolTip.visible: clipboardHover.hovered && !clipboardWords.visible
                ToolTip.text: view.clipboardLine
                RowLayout {
                    id: clipboardState
                    spacing: 4
                    Icon {
                        name: view.clipboardLine === "剪贴板同步中" ? "sync" : "sync_disabled"
                        size: 18
                        color: Material.secondaryTextColor
                    }
                    Label {
                        id: clipboardWords
                        visible: view.width >= 960
                        text: view.clipboardLine
                        color: Material.secondaryTextColor
                        Accessible.ignored: true
                    }
                }
            }
            Switch {
                id: clipboardSwitch
                visible: view.clipboardAgreed
                checked: view.clipboardHere
                // Its words only where the header has room for them besides the rest.
                text: view.width >= 1000 ? "同步剪贴板" : ""
                focusPolicy: Qt.NoFocus
                ToolTip.visible: hovered
                ToolTip.text: "同步剪贴板：开启时，两台电脑复制的文字互相同步；关闭后你复制的内容不会发给机主"
                Accessible.name: "同步剪贴板"
                Accessible.onToggleAction: toggle()
                Accessible.onPressAction: toggle()
                // Toggled by a screen reader too (toggle() says nothing of being toggled).
                onCheckedChanged: if (checked !== view.clipboardHere) view.clipboardHereToggled(checked)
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
            IconButton {
                visible: view.filesAvailable
                iconName: "upload_file"
                description: "发送文件"
                focusPolicy: Qt.NoFocus
                onClicked: fileChooser.open()
            }
            IconButton {
                visible: view.files !== null && view.files.count > 0 && !transfers.shown
                iconName: "swap_vert"
                description: "显示文件传输"
                focusPolicy: Qt.NoFocus
                onClicked: transfers.shown = true
            }
            ActionButton {
                visible: view.controlling
                kind: "text"
                iconName: view.typing ? "stop" : "content_paste"
                text: view.typing ? "停止发送" : "发送剪贴板文字"
                compact: view.width < 1000
                focusPolicy: Qt.NoFocus
                onClicked: view.typing ? view.cancelTyping() : view.sendClipboard()
            }
            IconButton {
                iconName: view.fullScreen ? "fullscreen_exit" : "fullscreen"
                description: view.fullScreen ? "退出全屏（Esc）" : "全屏（F11）"
                focusPolicy: Qt.NoFocus
                onClicked: view.toggleFullScreen()
            }
            ActionButton {
                kind: "outlined"
                iconName: "close"
                text: "结束连接"
                focusPolicy: Qt.NoFocus
                onClicked: view.closeRequested()
            }
        }
    }
}
