import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The session's files either way (a FileTransferList): what each one is doing and what can be
// done with it, offers from the other side with 接收 and 拒绝.
ColumnLayout {
    id: panel
    // The FileTransferList shown; none: nothing is.
    required property var files
    // Offers a button that folds the list away (where it lies over something else).
    property bool collapsible: false
    // The rows scroll beyond this height; only the rows in view are made.
    property real maxListHeight: 420
    // How long an offer's 接收 must have been in view, unmoved, before it takes a click: a row
    // that appears or moves under a pointer never takes a click meant for what was there.
    property int armDelay: 800
    signal collapseRequested()
    visible: files !== null && files.count > 0
    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        Label {
            Layout.fillWidth: true
            text: "文件传输"
            font.bold: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ActionButton {
            visible: panel.files !== null && panel.files.anyFinished
            kind: "text"
            text: "清除已完成"
            focusPolicy: Qt.NoFocus
            onClicked: panel.files.clearFinished()
        }
        IconButton {
            visible: panel.collapsible
            iconName: "expand_more"
            description: "收起文件传输"
            focusPolicy: Qt.NoFocus
            onClicked: panel.collapseRequested()
        }
    }
    Label {
        Layout.fillWidth: true
        text: panel.files !== null ? panel.files.folderLine : ""
        wrapMode: Text.WrapAnywhere
        font.pixelSize: 12
        color: Material.secondaryTextColor
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ListView {
        id: list
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(contentHeight, panel.maxListHeight)
        model: panel.files
        spacing: 8
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
        Accessible.role: Accessible.List
        Accessible.name: "文件传输列表"
        delegate: Rectangle {
            id: row
            required property int key
            required property bool incoming
            required property string name
            required property string state
            required property string line
            required property real progress
            required property bool moving
            required property bool canAnswer
            required property bool canAccept
            required property bool canCancel
            required property bool canOpen
            width: ListView.view.width - (list.contentHeight > list.height ? 14 : 0)
            implicitHeight: content.implicitHeight + 20
            radius: 8
            // Armed once it has stayed put for a moment; moving (the list scrolled, a row above
            // changed its height) disarms it again.
            property bool armed: false
            onYChanged: { armed = false; arming.restart() }
            Connections {
                target: list
                function onContentYChanged() { row.armed = false; arming.restart() }
            }
            Timer {
                id: arming
                interval: panel.armDelay
                running: row.canAnswer
                onTriggered: row.armed = true
            }
            color: row.state === "asking" ? "#EEF2FD" : "#F6F7FA"
            border.color: row.state === "asking" ? "#C9D5F7" : "#E1E4EC"
            Accessible.role: Accessible.ListItem
            Accessible.name: (row.incoming ? "收到的文件 " : "发送的文件 ") + row.name

            ColumnLayout {
                id: content
                anchors.fill: parent
                anchors.margins: 10
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Icon {
                        name: row.state === "done" ? "task_alt"
                            : row.state === "failed" ? "error_outline"
                            : row.incoming ? "file_download" : "file_upload"
                        size: 20
                        color: row.state === "failed" ? Material.color(Material.Red) : Material.accent
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.name
                        font.bold: true
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: row.line
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                    color: row.state === "failed" ? Material.color(Material.Red) : Material.secondaryTextColor
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ProgressBar {
                    visible: row.moving
                    Layout.fillWidth: true
                    value: row.progress
                    Accessible.name: "传输进度 " + row.name
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 4
                    visible: row.canAnswer || row.canCancel || row.canOpen
                    ActionButton {
                        visible: row.canAnswer
                        enabled: row.canAccept && row.armed
                        kind: "filled"
                        text: "接收"
                        focusPolicy: Qt.NoFocus
                        Accessible.name: "接收 " + row.name
                        onClicked: panel.files.accept(row.key)
                    }
                    ActionButton {
                        visible: row.canAnswer
                        kind: "text"
                        text: "拒绝"
                        focusPolicy: Qt.NoFocus
                        Accessible.name: "拒绝 " + row.name
                        onClicked: panel.files.decline(row.key)
                    }
                    ActionButton {
                        visible: row.canCancel
                        kind: "text"
                        text: "取消"
                        focusPolicy: Qt.NoFocus
                        Accessible.name: "取消 " + row.name
                        onClicked: panel.files.cancel(row.key)
                    }
                    ActionButton {
                        visible: row.canOpen
                        kind: "text"
                        iconName: "folder_open"
                        text: "打开文件夹"
                        focusPolicy: Qt.NoFocus
                        Accessible.name: "打开文件夹 " + row.name
                        onClicked: panel.files.openFolder(row.key)
                    }
                }
            }
        }
    }
}
