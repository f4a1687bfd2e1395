import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// An icon-only button; `description` is its tooltip and its name for screen readers.
ToolButton {
    id: button
    property string iconName
    property string description

    Accessible.role: Accessible.Button
    Accessible.name: description
    Accessible.onPressAction: button.clicked()
    ToolTip.visible: hovered && description !== ""
    ToolTip.text: description
    contentItem: Icon {
        name: button.iconName
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Material.accent
    }
}
