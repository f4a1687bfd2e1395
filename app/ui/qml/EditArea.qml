import QtQuick
import QtQuick.Controls

// The many-line counterpart of EditField, read-only where the text is only for copying.
TextArea {
    id: area
    selectByMouse: true
    persistentSelection: true

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: function(point) { menu.openAt(point.position.x, point.position.y) }
    }
    TextMenu {
        id: menu
        target: area
    }
}
