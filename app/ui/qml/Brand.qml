import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The logo tile and the product name.
Row {
    spacing: 10
    Rectangle {
        width: 34; height: 34; radius: 8
        color: "#3156D7"
        anchors.verticalCenter: parent.verticalCenter
        Icon { anchors.centerIn: parent; name: "swap_horiz"; color: "white"; size: 22 }
    }
    Label {
        text: "Quelto远控"
        font.bold: true
        font.pixelSize: 18
        anchors.verticalCenter: parent.verticalCenter
    }
}
