import QtQuick
import QtQuick.Controls

// A Material Design icon by its ligature name.
Label {
    property string name
    property int size: 22
    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    Accessible.ignored: true
}
