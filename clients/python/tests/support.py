"""What the client's tests share: the helper they run, and the notes
application's Save button on the built-in simulated desktop."""

import os
import unittest

SAVE = {"bundleId": "com.example.notes",
        "path": [{"role": "AXToolbar"}, {"role": "AXButton", "title": "Save"}]}


def helper_binary() -> str:
    binary = os.environ.get("TORVIX_AUTOMATION_BINARY", "")
    if not binary:
        raise unittest.SkipTest("TORVIX_AUTOMATION_BINARY names no helper (ctest sets it)")
    return binary


def centre(frame):
    return frame["x"] + frame["width"] / 2, frame["y"] + frame["height"] / 2
