import QtQuick
import QtQuick.Controls

// The main window and its menus. The interface itself is placed into the content by App.
ApplicationWindow {
    id: window
    title: "Quelto远控 0.5.2 · 桌面测试版"

    // The edit commands act on whatever has the keyboard focus; a text field that has it
    // handles the keys itself before these shortcuts are looked at.
    function edit(command) {
        const target = window.activeFocusItem
        if (target && typeof target[command] === "function")
            target[command]()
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
            Action { text: "退出Quelto远控"; shortcut: "Ctrl+Q"; onTriggered: Qt.quit() }
        }
        Menu {
            id: editMenu
            title: "编辑"
            Action { text: "剪切"; shortcut: "Ctrl+X"; onTriggered: window.edit("cut") }
            Action { text: "复制"; shortcut: "Ctrl+C"; onTriggered: window.edit("copy") }
            Action { text: "粘贴"; shortcut: "Ctrl+V"; onTriggered: window.edit("paste") }
            Action { text: "全选"; shortcut: "Ctrl+A"; onTriggered: window.edit("selectAll") }
        }
        Menu {
            id: windowMenu
            title: "窗口"
            Action { text: "关闭窗口"; shortcut: "Ctrl+W"; onTriggered: window.close() }
        }
    }
}
