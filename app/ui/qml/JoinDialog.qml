import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quelto

// The guest's side of a session; everything it shows comes from `model` (JoinDialog). Once
// access is granted, the remote screen takes the whole window.
Item {
    id: root
    required property var model
    readonly property bool inSession: model.screen === "session"
    anchors.fill: parent

    Panel {
        id: panel
        title: "连接设备"
        visible: !root.inSession
        actionLabel: model.actionLabel
        closeAction: function() { model.close() }
        onFinished: model.dismiss()

        // The form: shown before the first attempt and again when the host never saw it.
        ColumnLayout {
            visible: model.screen === "form"
            Layout.fillWidth: true
            spacing: 10
            InvitationField {
                label: "连接码或邀请"
                hint: "输入连接码，或粘贴邀请"
                singleLine: false
                showPaste: true
                text: model.code
                onEdited: function(value) { model.code = value }
            }
            Line {
                visible: model.formHint !== ""
                text: model.formHint
                color: Material.secondaryTextColor
            }
            RowLayout {
                spacing: 8
                Repeater {
                    model: [{ label: "只读", icon: "visibility" }, { label: "可操作", icon: "mouse" }]
                    delegate: ChoiceChip {
                        required property var modelData
                        required property int index
                        selected: root.model.access === index
                        iconName: modelData.icon
                        text: modelData.label
                        onClicked: root.model.access = index
                    }
                }
            }
            ActionButton {
                kind: "filled"
                text: "发送连接申请"
                onClicked: model.send()
            }
        }

        // The receipt that the host must paste.
        ColumnLayout {
            visible: model.screen === "receipt"
            Layout.fillWidth: true
            spacing: 10
            Status { text: "把回执发给机主" }
            Line { text: "复制回执发给机主。请机主点“粘贴对方的回执”，然后保持此窗口打开。" }
            Loader {
                Layout.fillWidth: true
                active: model.screen === "receipt"
                sourceComponent: CopyInvitationCode { text: root.model.receipt; label: "复制回执"; autoCopy: false }
            }
        }

        // Progress and the host's answer.
        ColumnLayout {
            visible: model.screen === "status"
            Layout.fillWidth: true
            spacing: 10
            ProgressBar {
                visible: model.waiting
                indeterminate: true
                Layout.fillWidth: true
                Accessible.name: "正在连接"
            }
            Status { text: model.status }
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

    Loader {
        anchors.fill: parent
        active: root.inSession
        sourceComponent: DesktopSessionView {
            frames: root.model.frames
            label: root.model.roadLabel
            controlling: root.model.controlling
            extendedInput: root.model.extendedInput
            taps: root.model.taps
            typing: root.model.typing
            typingLine: root.model.typingLine
            clipboardLine: root.model.clipboardLine
            clipboardAgreed: root.model.clipboardAgreed
            clipboardHere: root.model.clipboardHere
            onClipboardHereToggled: function(shared) { root.model.clipboardHere = shared }
            files: root.model.files
            onSendClipboard: root.model.sendClipboardText()
            onCancelTyping: root.model.cancelTyping()
            onCloseRequested: {
                root.model.close()
                root.model.dismiss()
            }
            onInput: function(command) { root.model.sendInput(command) }
        }
    }
}
