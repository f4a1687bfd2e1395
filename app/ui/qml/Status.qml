import QtQuick
import QtQuick.Layouts
import QtQuick.Controls

// One line of status text in the brand colour.
Label {
    font.pixelSize: 17
    font.weight: Font.DemiBold
    color: "#3156D7"
    wrapMode: Text.Wrap
    Layout.fillWidth: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
