import QtQuick
import QtQuick.Controls
import "qrc:/quelto/qml"

// The main window and its menus. The interface itself is placed into the content by App.
ApplicationWindow {
    id: window
    title: "Quelto远控 " + Qt.application.version + " · 桌面测试版"

    // The text field that had the keyboard focus when a menu opened: the menu takes the focus,
    // and its edit commands are for that field.
    property Item menuTarget: null

    function isEditor(item) {
        return item !== null && typeof item.selectAll === "function" && typeof item.copy === "function"
            && item.selectedText !== undefined
    }
    // The edit commands act on the focused text field, or on the one a menu was opened from.
    function edit(command) {
        const target = isEditor(window.activeFocusItem) ? window.activeFocusItem : window.menuTarget
        if (!target || !target.visible)
            return
        target.forceActiveFocus()
        target[command]()
    }
    function remember() {
        window.menuTarget = isEditor(window.activeFocusItem) ? window.activeFocusItem : null
    }

    // A menu's own shortcuts are live only while it is open; these keep the keys working
    // while the menus are closed.
    readonly property bool menuOpen: appMenu.visible || editMenu.visible || windowMenu.visible
    Shortcut { enabled: !window.menuOpen; sequence: "Ctrl+Q"; onActivated: Qt.quit() }
    Shortcut { enabled: !window.menuOpen; sequence: "Ctrl+W"; onActivated: window.close() }
    Shortcut { enabled: !window.menuOpen; sequence: "Ctrl+X"; onActivated: window.edit("cut") }
    Shortcut { enabled: !window.menuOpen; sequence: "Ctrl+C"; onActivated: window.edit("copy") }
    Shortcut { enabled: !window.menuOpen; sequence: "Ctrl+V"; onActivated: window.edit("paste") }
    Shortcut { enabled: !window.menuOpen; sequence: "Ctrl+A"; onActivated: window.edit("selectAll") }

    menuBar: MenuBar {
        Menu {
            id: appMenu
            title: "Quelto远控"
            delegate: MenuEntry {}
            onAboutToShow: window.remember()
            Action { text: "退出Quelto远控"; shortcut: "Ctrl+Q"; onTriggered: Qt.quit() }
        }
        Menu {
            id: editMenu
            title: "编辑"
            delegate: MenuEntry {}
            onAboutToShow: window.remember()
            Action { text: "剪切"; shortcut: "Ctrl+X"; onTriggered: window.edit("cut") }
            Action { text: "复制"; shortcut: "Ctrl+C"; onTriggered: window.edit("copy") }
            Action { text: "粘贴"; shortcut: "Ctrl+V"; onTriggered: window.edit("paste") }
            Action { text: "全选"; shortcut: "Ctrl+A"; onTriggered: window.edit("selectAll") }
        }
        Menu {
            id: windowMenu
            title: "窗口"
            delegate: MenuEntry {}
            onAboutToShow: window.remember()
            Action { text: "关闭窗口"; shortcut: "Ctrl+W"; onTriggered: window.close() }
        }
    }
}
