import QtQuick

// A white rounded card with a thin border; children go into its padded content.
Rectangle {
    default property alias content: inner.data
    property int padding: 20
    color: "white"
    radius: 14
    border.color: "#E3E7EF"
    border.width: 1
    implicitHeight: inner.childrenRect.height + 2 * padding
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: parent.padding
    }
}
