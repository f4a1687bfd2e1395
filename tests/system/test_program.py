"""The real quelto-remote on its own display: window, size, menus, closing."""
import unittest

from lab import Machine


class ProgramWindow(unittest.TestCase):
    def machine(self, width, height):
        machine = Machine("program", width, height)
        self.addCleanup(machine.close)
        return machine.launch()

    def test_window_size_menus_and_ctrl_w(self):
        machine = self.machine(1440, 900)
        x, y, width, height = machine.geometry()
        menu = machine.ask("extents", name="Quelto远控", role="menu bar")
        self.assertTrue(menu["ok"])
        menu_height = menu["box"][3]
        # Content 1051 × 740 below the menu bar, centred on the screen.
        self.assertEqual(width, 1051)
        self.assertEqual(height - menu_height, 740)
        self.assertLessEqual(abs(x + width / 2 - 720), 1)
        self.assertLessEqual(abs(y + height / 2 - 450), 1)
        menus = [m["name"] for m in machine.ask("menus")["menus"] if m["role"] == "menu bar"]
        self.assertEqual(menus[:3], ["Quelto远控", "编辑", "窗口"])
        edit = machine.ask("extents", name="编辑", role="menu bar")["box"]
        machine.click_at(edit[0] + edit[2] // 2, edit[1] + edit[3] // 2)
        self.assertTrue(machine.shows("全选"))
        items = [m["name"] for m in machine.ask("menus")["menus"] if m["role"] == "menu item"]
        self.assertEqual([i for i in items if i in ("剪切", "复制", "粘贴", "全选")], ["剪切", "复制", "粘贴", "全选"])
        machine.key("Escape")
        machine.key("ctrl+w")
        self.assertEqual(machine.wait_exit(), 0)

    def test_small_screen_gives_a_smaller_window_and_ctrl_q_quits(self):
        machine = self.machine(800, 600)
        x, y, width, height = machine.geometry()
        menu = machine.ask("extents", name="Quelto远控", role="menu bar")["box"]
        self.assertEqual(width, 800 - 30)
        self.assertEqual(height - menu[3], 600 - 50)
        machine.key("ctrl+q")
        self.assertEqual(machine.wait_exit(), 0)

    # --- menus and text fields, as on every desktop ---------------------------------------
    def test_edit_menu_and_context_menus_act_on_the_field(self):
        machine = self.machine(1440, 900)
        self.assertTrue(machine.ask("focus", name="连接码或邀请", role="text")["ok"])
        machine.run("xdotool", "type", "quelto://typed-by-hand")
        # With the mouse only: 全选, then 复制, from the 编辑 menu.
        machine.set_clipboard("something else")
        self.assertTrue(machine.menu_command("编辑", "全选"))
        self.assertTrue(machine.menu_command("编辑", "复制"))
        self.assertEqual(machine.clipboard(), "quelto://typed-by-hand")
        # The field's own menu: all four items; 全选 then 粘贴 replaces the text.
        machine.set_clipboard("QL4-pasted")
        editable = ["剪切", "复制", "粘贴", "全选"]
        self.assertEqual(machine.context_command("连接码或邀请", "全选"), editable)
        self.assertEqual(machine.context_command("连接码或邀请", "粘贴"), editable)
        self.assertTrue(machine.shows("QL4-pasted"), machine.texts())
        self.assertNotIn("quelto://typed-by-hand", machine.texts())
        # 剪切 from the field's menu empties it onto the clipboard.
        self.assertEqual(machine.context_command("连接码或邀请", "全选"), editable)
        self.assertEqual(machine.context_command("连接码或邀请", "剪切"), editable)
        self.assertEqual(machine.clipboard(), "QL4-pasted")
        self.assertTrue(machine.shows("粘贴并连接"), machine.texts())

        # Quitting works with a dialog open.
        self.assertTrue(machine.press("共享并复制邀请"))
        self.assertTrue(machine.shows("邀请已复制，粘贴到聊天里发给对方即可。", timeout=40), machine.texts())
        machine.key("ctrl+q")
        self.assertEqual(machine.wait_exit(), 0)

    def test_the_window_menu_with_a_dialog_open(self):
        machine = self.machine(1440, 900)
        self.assertTrue(machine.press("配对服务设置"))
        self.assertTrue(machine.shows("配对服务地址"))
        # The dialog dims the workbench only: the menu bar still opens and acts.
        self.assertTrue(machine.menu_command("窗口", "关闭窗口"))
        self.assertEqual(machine.wait_exit(), 0)

if __name__ == "__main__":
    unittest.main()
