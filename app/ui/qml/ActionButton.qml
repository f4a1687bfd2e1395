import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button with an optional leading icon. `kind` is "filled", "outlined" or "text".
Button {
    id: button
    property string iconName
    property string kind: "outlined"
    // Only the icon where room is short: the words become its tooltip (and stay its name).
    property bool compact: false

    highlighted: kind === "filled"
    flat: kind === "text"
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: button.clicked()
    ToolTip.visible: compact && hovered
    ToolTip.text: text

    // Centred, so that a button stretched by its container keeps its label in the middle.
    contentItem: Item {
        implicitWidth: content.implicitWidth
        implicitHeight: content.implicitHeight
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 6
            Icon {
                visible: button.iconName !== ""
                name: button.iconName
                size: 18
                anchors.verticalCenter: parent.verticalCenter
                color: button.highlighted ? "white" : Material.accent
            }
            Label {
                visible: !button.compact || button.iconName === ""
                text: button.text
                font: button.font
                Accessible.ignored: true
                anchors.verticalCenter: parent.verticalCenter
                color: !button.enabled ? Material.hintTextColor
                     : button.highlighted ? "white" : Material.accent
            }
        }
    }
}
