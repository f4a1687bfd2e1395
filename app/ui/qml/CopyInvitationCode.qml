import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quelto

// Copies an invitation, link or receipt; shows the text for copying by hand when the
// clipboard refuses.
ColumnLayout {
    id: root
    property alias text: model.text
    property alias label: model.label
    property alias autoCopy: model.autoCopy
    readonly property alias state: model

    spacing: 6
    Layout.fillWidth: true

    CopyInvitationCodeModel { id: model }
    Component.onCompleted: model.shownOnScreen()

    Line {
        visible: model.note !== ""
        text: model.note
        color: model.failed ? Material.color(Material.Red) : Material.secondaryTextColor
    }
    RowLayout {
        spacing: 8
        ActionButton {
            kind: "filled"
            iconName: model.copied ? "check" : "content_copy"
            text: model.buttonLabel
            onClicked: model.copy()
        }
        ActionButton {
            visible: model.toggleShown
            kind: "text"
            text: model.toggleLabel
            onClicked: model.toggle()
        }
    }
    ScrollView {
        visible: model.showRaw
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(raw.implicitHeight, raw.font.pixelSize * 1.5 * 4 + 16)
        contentWidth: availableWidth
        TextArea {
            id: raw
            text: model.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: "monospace"
            Accessible.name: "邀请原文"
            Accessible.description: text
        }
    }
}
