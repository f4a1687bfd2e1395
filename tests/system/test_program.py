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


if __name__ == "__main__":
    unittest.main()
