import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quelto

// The field into which a code, link, invitation or receipt is typed or pasted. `text` is the
// caller's; `submitted` fires on Enter (single line) when the caller listens.
ColumnLayout {
    id: root
    property string text
    property string label
    property string hint
    property bool singleLine: true
    property bool showPaste: false
    property string errorText
    signal submitted()
    signal edited(string text)

    spacing: 4
    Layout.fillWidth: true

    Label {
        text: root.label
        font.pixelSize: 13
        color: Material.secondaryTextColor
        Accessible.ignored: true
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 4
        Loader {
            id: editor
            Layout.fillWidth: true
            sourceComponent: root.singleLine ? oneLine : manyLines
        }
        IconButton {
            visible: root.showPaste
            iconName: "content_paste"
            description: "粘贴" + root.label
            onClicked: reader.read()
        }
    }
    Label {
        visible: root.errorText !== ""
        text: root.errorText
        color: Material.color(Material.Red)
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ClipboardReader {
        id: reader
        onFinished: function(pasted) {
            if (pasted !== "")
                root.edited(pasted)
            else
                toaster.show("请在输入框中手动粘贴。")
        }
    }

    Component {
        id: oneLine
        EditField {
            text: root.text
            placeholderText: root.hint
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            Accessible.name: root.label
            Accessible.description: text
            onTextEdited: root.edited(text)
            onAccepted: root.submitted()
        }
    }
    Component {
        id: manyLines
        ScrollView {
            implicitHeight: Math.min(Math.max(area.implicitHeight, 2 * area.font.pixelSize * 1.6 + 24),
                                     3 * area.font.pixelSize * 1.6 + 24)
            EditArea {
                id: area
                text: root.text
                placeholderText: root.hint
                wrapMode: TextEdit.WrapAnywhere
                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhMultiLine
                Accessible.name: root.label
                Accessible.description: text
                onTextChanged: if (text !== root.text) root.edited(text)
            }
        }
    }
}
