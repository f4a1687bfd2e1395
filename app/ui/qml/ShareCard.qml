import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Sharing this machine.
CardShell {
    id: card
    property string platform
    property string title
    signal share()

    ColumnLayout {
        width: parent.width
        spacing: 12
        RowLayout {
            spacing: 8
            IconTile { name: card.platform === "macOS" ? "laptop" : "desktop_windows" }
            Label { text: "本机设备"; color: Material.secondaryTextColor; Accessible.name: text }
        }
        Label {
            text: card.title
            font.pixelSize: 22
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Line { text: "对方需要你的允许才能查看或操作。"; color: Material.secondaryTextColor }
        ActionButton {
            kind: "filled"
            iconName: "screen_share"
            text: "共享并复制邀请"
            onClicked: card.share()
        }
    }
}
