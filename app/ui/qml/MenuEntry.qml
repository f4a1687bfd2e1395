import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A menu item that shows its action's shortcut at the right, as desktop menus do. The hint is
// drawn only: the item's name for screen readers stays its text.
MenuItem {
    id: entry
    property string hint: action && action.shortcut ? String(action.shortcut) : ""

    contentItem: RowLayout {
        spacing: 24
        Label {
            text: entry.text
            font: entry.font
            color: entry.enabled ? Material.foreground : Material.hintTextColor
            Layout.fillWidth: true
            Accessible.ignored: true
        }
        Label {
            visible: entry.hint !== ""
            text: entry.hint
            font.pixelSize: entry.font.pixelSize - 1
            color: Material.hintTextColor
            Accessible.ignored: true
        }
    }
}
