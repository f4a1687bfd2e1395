import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The frame of the session dialogs: a bold title, a scrolling column 380 wide and one text
// button that first runs `closeAction` and then closes the dialog.
Dialog {
    id: panel
    property string actionLabel
    property var closeAction: function() {}
    default property alias items: column.data
    // The action button was pressed: the dialog is done.
    signal finished()

    // Not modal: the window's menus and keys stay usable; the application dims and blocks what
    // lies beneath (see QueltoApp).
    modal: false
    focus: true
    closePolicy: Popup.NoAutoClose
    // Gone at once when hidden: the remote view that replaces it must get every click at once,
    // and a closed dialog is destroyed anyway.
    exit: null
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 24 : 428, 428)
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)
    padding: 24

    header: Label {
        text: panel.title
        font.bold: true
        font.pixelSize: 20
        padding: 24
        bottomPadding: 8
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    contentItem: ScrollView {
        id: scroller
        implicitWidth: 380
        implicitHeight: column.implicitHeight
        contentWidth: availableWidth
        contentHeight: column.implicitHeight
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        clip: true
        ColumnLayout {
            id: column
            width: scroller.availableWidth
            spacing: 12
        }
    }
    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        ActionButton {
            kind: "text"
            text: panel.actionLabel
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: {
                panel.closeAction()
                panel.close()
                panel.finished()
            }
        }
    }
}
