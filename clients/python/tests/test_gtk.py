"""The client on a real GTK application: the GTK 3 widget factory on the X11
desktop that ctest starts around this test (torvix-on-test-desktop)."""

import os
import time
import unittest

from support import helper_binary
from torvix_automation import TorvixError, start

FACTORY = "org.gtk.WidgetFactory"


def eventually(condition, seconds):
    """Asks again until the condition holds; a real application's answer to
    a click comes on its own main loop, after the click's answer."""
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


class WidgetFactory(unittest.TestCase):
    def setUp(self):
        helper_binary()
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("no X display: ctest runs this on a test desktop of its own")
        self.helper = start("x11")
        self.addCleanup(self.helper.stop)

    def test_launches_it_clicks_a_toggle_and_sees_it_toggled_then_closes_it(self):
        health = self.helper.health()
        self.assertEqual(health["service"], "torvix-macos-automation-provider")
        launched = self.helper.app_launch("gtk3-widget-factory", wait_for_window_ms=30000)
        self.assertEqual(launched["application"]["bundleId"], FACTORY)
        app = {"bundleId": FACTORY}
        self.helper.window_wait(app, "focused", timeout_ms=30000)

        nodes = self.helper.element_tree(app, max_depth=16, max_nodes=2000)["nodes"]
        toggle = next(n for n in nodes if n["controlType"] == "AXCheckBox"
                      and n["name"] == "togglebutton" and n["isEnabled"] is True)

        def value():
            return self.helper.element_get_details(toggle["selector"])["element"]["value"]

        before = value()
        clicked = self.helper.element_click(toggle["selector"], interaction_mode="ax")
        self.assertEqual(clicked["interaction"], "ax")
        self.assertTrue(eventually(lambda: value() == 1 - before, 15), f"still {value()}")

        with self.assertRaises(TorvixError) as missing:
            self.helper.element_find({"bundleId": FACTORY, "path": [{"role": "AXButton",
                                      "title": "no such button"}]}, timeout_ms=200)
        self.assertEqual(missing.exception.code, "operation_timeout")

        closed = self.helper.app_close(FACTORY, timeout_ms=20000)
        self.assertEqual(len(closed["closed"]), 1)


if __name__ == "__main__":
    unittest.main()
