import QtQuick
import QtQuick.Controls

// The context menu of a text field: 剪切, 复制, 粘贴 and 全选 act on `target`; a read-only
// field offers only 复制 and 全选. The keys themselves are the field's own; the hints say which.
Menu {
    id: menu
    required property Item target
    readonly property bool editable: !target.readOnly
    readonly property bool selected: target.selectedText !== ""
    // Gone at once once chosen, as desktop menus are: a fading menu would take the next click.
    exit: null

    // Opens at the pointer (`x`, `y` in the target's coordinates) with the field focused, so
    // that the items act on it as the keys would.
    function openAt(x, y) {
        target.forceActiveFocus()
        popup(target, x, y)
    }

    MenuEntry {
        visible: menu.editable
        height: visible ? implicitHeight : 0
        text: "剪切"
        hint: "Ctrl+X"
        enabled: menu.selected
        onTriggered: menu.target.cut()
    }
    MenuEntry {
        text: "复制"
        hint: "Ctrl+C"
        enabled: menu.selected
        onTriggered: menu.target.copy()
    }
    MenuEntry {
        visible: menu.editable
        height: visible ? implicitHeight : 0
        text: "粘贴"
        hint: "Ctrl+V"
        enabled: menu.target.canPaste
        onTriggered: menu.target.paste()
    }
    MenuEntry {
        text: "全选"
        hint: "Ctrl+A"
        enabled: menu.target.text !== ""
        onTriggered: menu.target.selectAll()
    }
}
