import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quelto

// The pairing service's address: enter, check, store. Everything comes from `model`.
Dialog {
    id: dialog
    required property var model
    title: "配对服务地址"
    // Not modal, as the session dialogs; Escape is a shortcut of its own so that the window's
    // keys stay live while it is open.
    modal: false
    focus: true
    visible: true
    closePolicy: Popup.CloseOnPressOutside
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 24 : 460, 460)
    padding: 24
    onClosed: model.dismiss()
    Connections {
        target: dialog.model
        function onShownChanged() { if (!dialog.model.shown) dialog.close() }
    }

    header: Label {
        text: dialog.title
        font.bold: true
        font.pixelSize: 20
        padding: 24
        bottomPadding: 8
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    contentItem: ColumnLayout {
        spacing: 8
        Shortcut {
            sequence: "Escape"
            enabled: !dialog.model.saving
            onActivated: dialog.close()
        }
        EditField {
            id: field
            Layout.fillWidth: true
            text: dialog.model.address
            placeholderText: "https://pair.example.com"
            readOnly: dialog.model.checking || dialog.model.saving
            focus: true
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText
            Accessible.name: "配对服务地址"
            Accessible.description: text
            onTextEdited: dialog.model.address = text
            onAccepted: dialog.model.submit()
            Component.onCompleted: forceActiveFocus()
        }
        Label {
            visible: dialog.model.passed
            text: "服务检测通过"
            color: Material.color(Material.Green)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            visible: dialog.model.error !== ""
            text: dialog.model.error
            color: Material.color(Material.Red)
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        // The last button ends where the field above it ends.
        rightPadding: dialog.rightPadding
        ActionButton {
            kind: "text"
            text: "取消"
            enabled: !dialog.model.saving
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.close()
        }
        ActionButton {
            kind: "text"
            text: dialog.model.checking ? "检测中…" : "检测"
            enabled: !dialog.model.saving && !dialog.model.checking
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.model.startCheck()
        }
        ActionButton {
            kind: "filled"
            text: "保存"
            enabled: !dialog.model.saving && !dialog.model.checking
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.model.startSave()
        }
    }
}
