import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Connecting to another machine: the code field, its hint, the access chips, the main button.
CardShell {
    id: card
    required property var model

    ColumnLayout {
        width: parent.width
        spacing: 12
        RowLayout {
            spacing: 10
            IconTile { name: "laptop" }
            Label {
                text: "连接另一台电脑"
                font.pixelSize: 20
                font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
        InvitationField {
            label: "连接码或邀请"
            hint: "粘贴对方发来的邀请"
            singleLine: true
            showPaste: false
            text: card.model.code
            errorText: card.model.fieldError
            onEdited: function(value) { card.model.code = value }
            onSubmitted: card.model.open(false)
        }
        Line {
            visible: card.model.connectHint !== ""
            text: card.model.connectHint
            color: Material.secondaryTextColor
            font.pixelSize: 13
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: [{ label: "只看屏幕", icon: "visibility" }, { label: "申请操作", icon: "mouse" }]
                delegate: ChoiceChip {
                    required property var modelData
                    required property int index
                    selected: card.model.access === index
                    iconName: modelData.icon
                    text: modelData.label
                    onClicked: card.model.access = index
                }
            }
        }
        ActionButton {
            kind: "filled"
            iconName: card.model.codeEmpty ? "content_paste" : "arrow_forward"
            text: card.model.codeEmpty ? "粘贴并连接" : "开始连接"
            onClicked: card.model.open(false)
        }
    }
}
