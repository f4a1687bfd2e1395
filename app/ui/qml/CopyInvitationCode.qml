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
    FontMetrics {
        id: lines
        font: raw.font
    }
    ScrollView {
        visible: model.showRaw
        Layout.fillWidth: true
        // At most four whole lines; the rest scrolls.
        Layout.preferredHeight: Math.min(raw.implicitHeight, 4 * lines.lineSpacing + raw.topPadding + raw.bottomPadding)
        contentWidth: availableWidth
        EditArea {
            id: raw
            text: model.text
            readOnly: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: "monospace"
            Accessible.name: "邀请原文"
            Accessible.description: text
        }
    }
}
