import QtQuick
import QtQuick.Controls

// A one-line text field as on every desktop: a right click opens 剪切/复制/粘贴/全选, and the
// selection survives a trip to a menu, so that the menu's commands act on it.
TextField {
    id: field
    selectByMouse: true
    persistentSelection: true

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: function(point) { menu.openAt(point.position.x, point.position.y) }
    }
    TextMenu {
        id: menu
        target: field
    }
}
