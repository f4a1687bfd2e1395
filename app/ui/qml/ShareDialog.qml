import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quelto

// The host's side of a session; everything it shows comes from `model` (ShareDialog).
Panel {
    id: dialog
    required property var model
    title: "共享本机"
    actionLabel: model.actionLabel
    closeAction: function() { model.close() }
    onFinished: model.dismiss()
    visible: true

    Status {
        visible: ["retry"].indexOf(model.screen) < 0
        text: model.status
    }

    HostIndicator {
        visible: model.indicator !== ""
        text: model.indicator
        detail: model.clipboardLine
        onEndRequested: {
            model.close()
            model.dismiss()
        }
    }
    TrayHost { id: trayHost }
    Loader {
        visible: false  // holds no item: nothing to lay out
        active: trayHost.present && model.indicator !== ""
        sourceComponent: SharingTray {
            text: dialog.model.indicator
            detail: dialog.model.clipboardLine
            onOpenRequested: alert.bringForward()
            onEndRequested: {
                dialog.model.close()
                dialog.model.dismiss()
            }
        }
    }
    RequestAlert {
        id: alert
        visible: false
        asking: model.screen === "request"
        summary: "Quelto远控：" + model.status
        text: model.requestLine
    }

    // A file offered while the window is not in front.
    RequestAlert {
        visible: false
        asking: model.files.offerLine !== ""
        summary: "Quelto远控：对方想发送文件给你"
        text: model.files.offerLine
    }

    // A session with control whose guest shares the clipboard: the host decides, at any time.
    ColumnLayout {
        visible: model.clipboardAgreed
        spacing: 0
        Switch {
            id: clipboardSwitch
            text: "共享剪贴板"
            checked: model.clipboardShared
            focusPolicy: Qt.NoFocus
            onCheckedChanged: if (checked !== model.clipboardShared) model.setClipboardShared(checked)
            Accessible.name: text
            Accessible.onToggleAction: toggle()
            Accessible.onPressAction: toggle()
        }
        Label {
            Layout.fillWidth: true
            text: "开启时，双方复制的文字会自动同步给另一方。"
            wrapMode: Text.WordWrap
            color: Material.secondaryTextColor
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // Files either way while the session runs; what came and went stays listed.
    ActionButton {
        visible: model.files.available
        kind: "outlined"
        iconName: "upload_file"
        text: "发送文件…"
        onClicked: fileChooser.open()
    }
    SendFileDialog {
        id: fileChooser
        files: dialog.model.files
        onChosen: function(urls) { dialog.model.files.send(urls) }
    }
    FileTransferPanel {
        Layout.fillWidth: true
        files: model.files
    }

    Label {
        visible: text !== ""
        Layout.fillWidth: true
        text: model.clipboardNote
        wrapMode: Text.WordWrap
        color: Material.secondaryTextColor
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // No host: the last attempt failed.
    ActionButton {
        visible: model.screen === "retry"
        kind: "filled"
        text: "重试"
        onClicked: model.retry()
    }

    // A connection code from the pairing service.
    ColumnLayout {
        visible: model.screen === "code"
        Layout.fillWidth: true
        spacing: 10
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: codeBox.implicitHeight + 24
            radius: 10
            color: "#EEF2FD"
            border.color: "#C9D5F7"
            ColumnLayout {
                id: codeBox
                anchors.fill: parent
                anchors.margins: 12
                Label { text: "本次连接码"; color: Material.secondaryTextColor; Accessible.name: text }
                TextEdit {
                    id: codeText
                    text: model.displayCode
                    readOnly: true
                    selectByMouse: true
                    persistentSelection: true
                    font.pixelSize: 26
                    font.bold: true
                    font.letterSpacing: 3
                    color: "#1B2B5C"
                    Layout.fillWidth: true
                    wrapMode: TextEdit.WrapAnywhere
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    TapHandler {
                        acceptedButtons: Qt.RightButton
                        onTapped: function(point) { codeMenu.openAt(point.position.x, point.position.y) }
                    }
                    TextMenu {
                        id: codeMenu
                        target: codeText
                    }
                }
            }
        }
        Line { text: "对方也可以在同一服务中输入此码。" }
        Loader {
            Layout.fillWidth: true
            active: model.screen === "code"
            sourceComponent: CopyInvitationCode { text: model.link; label: "复制邀请"; autoCopy: true }
        }
    }

    // A direct invitation, perhaps with a peer-to-peer offer.
    ColumnLayout {
        visible: model.screen === "direct"
        Layout.fillWidth: true
        spacing: 10
        Line { text: "邀请限本次使用。保持共享窗口打开，可以稍后连接。" }
        Loader {
            Layout.fillWidth: true
            active: model.screen === "direct"
            sourceComponent: CopyInvitationCode { text: model.invitationText; label: "复制邀请"; autoCopy: true }
        }
        ActionButton {
            visible: model.hasOffer
            kind: "text"
            iconName: "content_paste"
            text: "粘贴对方的回执"
            enabled: !model.pasting
            onClicked: model.pasteReceiptLater()
        }
        InvitationField {
            visible: model.hasOffer && model.receiptFieldShown
            label: "连接回执"
            hint: "粘贴对方发来的回执"
            text: model.receiptText
            onEdited: function(value) { model.receiptText = value }
            onSubmitted: model.useReceipt()
        }
        ActionButton {
            visible: model.hasOffer && model.receiptFieldShown
            kind: "outlined"
            text: "使用回执"
            onClicked: model.useReceipt()
        }
    }

    // The guest's request.
    ColumnLayout {
        visible: model.screen === "request"
        Layout.fillWidth: true
        spacing: 10
        Line { text: model.requestLine }
        Line {
            visible: model.desktopRequested
            text: "允许后，对方将看到整个主显示器。允许操作还可点击和输入，随时可以结束共享。"
        }
        Line {
            visible: text !== ""
            text: model.approvalClipboardLine
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            ActionButton {
                kind: "outlined"
                text: "允许只读"
                enabled: !model.approving
                onClicked: model.allow(false)
            }
            ActionButton {
                visible: model.controlRequested
                kind: "filled"
                text: "允许操作"
                enabled: !model.approving
                onClicked: model.allow(true)
            }
            ActionButton {
                kind: "text"
                text: "拒绝"
                onClicked: model.refuse()
            }
        }
    }

    Line {
        visible: model.routeLine !== ""
        text: model.routeLine
        color: Material.secondaryTextColor
    }
    Line {
        visible: model.error !== ""
        text: model.error
        color: Material.color(Material.Red)
    }
}
