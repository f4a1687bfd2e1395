import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The top bar: brand, tab buttons (wide layout), platform and the service settings.
ToolBar {
    id: bar
    property bool wide: true
    property string platform
    property int tab: 0
    property bool showSettings: false
    signal tabSelected(int tab)
    signal settingsRequested()

    Material.background: "white"
    Material.elevation: 1
    implicitHeight: 60

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        spacing: 8
        Brand {}
        Item { width: 16; visible: bar.wide }
        Repeater {
            model: bar.wide ? ["工作台", "会话记录"] : []
            delegate: ActionButton {
                id: tabButton
                required property string modelData
                required property int index
                readonly property bool selected: bar.tab === index
                kind: "text"
                text: modelData
                font.bold: selected
                Accessible.role: Accessible.PageTab
                Accessible.selectable: true
                Accessible.selected: selected
                onClicked: bar.tabSelected(index)
                Rectangle {
                    visible: tabButton.selected
                    anchors.bottom: parent.bottom
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottomMargin: 4
                    width: parent.width - 16
                    height: 3
                    radius: 1.5
                    color: "#3156D7"
                }
            }
        }
        Item { Layout.fillWidth: true }
        Icon { name: "devices"; color: Material.secondaryTextColor }
        Label {
            text: bar.platform
            color: Material.secondaryTextColor
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        IconButton {
            visible: bar.showSettings
            iconName: "settings"
            description: "配对服务设置"
            onClicked: bar.settingsRequested()
        }
    }
}
