import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The main screen: the share and connect cards, recent sessions, the history tab.
Item {
    id: page
    required property var model
    readonly property bool wide: width >= 760
    readonly property bool bothCards: model.desktopPlatform && wide

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        WorkbenchBar {
            Layout.fillWidth: true
            wide: page.wide
            platform: page.model.platform
            tab: page.model.tab
            showSettings: page.model.desktopPlatform
            onTabSelected: function(tab) { page.model.tab = tab }
            onSettingsRequested: page.model.openSettings()
        }

        ScrollView {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            Item {
                width: scroller.availableWidth
                implicitHeight: content.implicitHeight + 48

                ColumnLayout {
                    id: content
                    width: Math.min(parent.width - 32, 1100)
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 24
                    spacing: 16

                    Label {
                        text: page.model.tab === 0 ? "远程协助" : "会话记录"
                        font.pixelSize: 26
                        font.bold: true
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }

                    // Both cards side by side, 5 to 6, at equal height.
                    Item {
                        visible: page.model.tab === 0 && page.bothCards
                        Layout.fillWidth: true
                        implicitHeight: Math.max(shareWide.implicitHeight, connectWide.implicitHeight)
                        ShareCard {
                            id: shareWide
                            width: (parent.width - 16) * 5 / 11
                            height: parent.height
                            platform: page.model.platform
                            title: page.model.shareTitle
                            onShare: page.model.open(true)
                        }
                        ConnectCard {
                            id: connectWide
                            x: shareWide.width + 16
                            width: (parent.width - 16) * 6 / 11
                            height: parent.height
                            model: page.model
                        }
                    }

                    // One column: the connect card, then the share card on a desktop.
                    ConnectCard {
                        visible: page.model.tab === 0 && !page.bothCards
                        Layout.fillWidth: true
                        model: page.model
                    }
                    ShareCard {
                        visible: page.model.tab === 0 && !page.bothCards && page.model.desktopPlatform
                        Layout.fillWidth: true
                        platform: page.model.platform
                        title: page.model.shareTitle
                        onShare: page.model.open(true)
                    }

                    RowLayout {
                        visible: page.model.tab === 0
                        Layout.fillWidth: true
                        Label {
                            text: "最近会话"
                            font.pixelSize: 18
                            font.bold: true
                            Layout.fillWidth: true
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        ActionButton {
                            visible: page.model.historyCount > 2
                            kind: "text"
                            text: "查看全部"
                            onClicked: page.model.tab = 1
                        }
                    }
                    SessionHistory {
                        Layout.fillWidth: true
                        records: page.model.tab === 0 ? page.model.history.slice(0, 2) : page.model.history.slice(0, 30)
                    }
                }
            }
        }

        TabBar {
            id: navigation
            visible: !page.wide
            Layout.fillWidth: true
            position: TabBar.Footer
            currentIndex: page.model.tab
            Repeater {
                model: [{ label: "工作台", icon: "dashboard" }, { label: "会话记录", icon: "history" }]
                delegate: TabButton {
                    required property var modelData
                    required property int index
                    text: modelData.label
                    Accessible.role: Accessible.PageTab
                    Accessible.name: modelData.label
                    Accessible.onPressAction: clicked()
                    contentItem: Column {
                        spacing: 2
                        Icon {
                            name: modelData.icon
                            anchors.horizontalCenter: parent.horizontalCenter
                            color: page.model.tab === index ? "#3156D7" : Material.secondaryTextColor
                        }
                        Label {
                            text: modelData.label
                            font.pixelSize: 12
                            anchors.horizontalCenter: parent.horizontalCenter
                            color: page.model.tab === index ? "#3156D7" : Material.secondaryTextColor
                        }
                    }
                    onClicked: page.model.tab = index
                }
            }
        }
    }
}
