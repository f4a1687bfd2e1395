import QtQuick
import QtQuick.Controls.Material

// A square light-blue tile with an icon in the brand colour.
Rectangle {
    property string name
    implicitWidth: 40; implicitHeight: 40; width: implicitWidth; height: implicitHeight; radius: 10
    color: "#E8EEFC"
    Icon { anchors.centerIn: parent; name: parent.name; color: "#3156D7" }
}
