import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One card per history record, or the empty card.
ColumnLayout {
    id: list
    property var records: []
    spacing: 10

    CardShell {
        visible: list.records.length === 0
        Layout.fillWidth: true
        RowLayout {
            width: parent.width
            spacing: 12
            IconTile { name: "history" }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label { text: "暂无会话"; font.bold: true; Accessible.role: Accessible.StaticText; Accessible.name: text }
                Line { text: "完成一次协助后，可以在这里查看记录。"; color: Material.secondaryTextColor }
            }
        }
    }
    Repeater {
        model: list.records
        delegate: CardShell {
            required property var modelData
            Layout.fillWidth: true
            padding: 14
            RowLayout {
                width: parent.width
                spacing: 12
                IconTile { name: modelData.shared ? "screen_share" : "devices" }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: modelData.title; font.bold: true; Accessible.role: Accessible.StaticText; Accessible.name: text }
                    Label {
                        text: modelData.subtitle
                        color: Material.secondaryTextColor
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Label { text: modelData.time; color: Material.secondaryTextColor; Accessible.role: Accessible.StaticText; Accessible.name: text }
            }
        }
    }
}
