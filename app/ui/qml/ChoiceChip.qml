import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// One of a small set of choices (read-only or control): a selectable chip, tinted with a check
// mark when chosen and plainly outlined when not. Neither look is an action button's.
AbstractButton {
    id: chip
    property string iconName
    property bool selected: false

    checkable: false
    implicitHeight: 34
    implicitWidth: content.implicitWidth + 28
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.RadioButton
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: chip.clicked()

    background: Rectangle {
        radius: 8
        color: chip.selected ? "#E3E9FB" : (chip.hovered ? "#F2F4F8" : "white")
        border.width: chip.visualFocus ? 2 : 1
        border.color: chip.selected || chip.visualFocus ? Material.accent : "#C4C8D0"
    }
    contentItem: Item {
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 6
            Icon {
                name: chip.selected ? "check" : chip.iconName
                size: 18
                anchors.verticalCenter: parent.verticalCenter
                color: chip.selected ? Material.accent : Material.secondaryTextColor
            }
            Label {
                text: chip.text
                font.pixelSize: 14
                font.bold: chip.selected
                anchors.verticalCenter: parent.verticalCenter
                color: chip.selected ? "#1B2B5C" : Material.foreground
                Accessible.ignored: true
            }
        }
    }
}
