"""`pip install ./clients/python` into a fresh environment, offline, and the
README's example run there as written, printing what the README says."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

from support import helper_binary

CLIENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPOSITORY = os.path.dirname(os.path.dirname(CLIENT))


def readme_example():
    """The README's first Python block and the output block after it."""
    with open(os.path.join(CLIENT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    match = re.search(r"```python\n(.*?)```.*?```\n(.*?)```", text, re.DOTALL)
    if not match:
        raise AssertionError("the README has no Python example followed by its output")
    return match.group(1), match.group(2)


class Installed(unittest.TestCase):
    def test_pip_installs_it_and_the_readme_example_runs_as_written(self):
        helper_binary()
        code, output = readme_example()
        self.assertEqual(len(code.strip().splitlines()), 5)
        with tempfile.TemporaryDirectory() as scratch:
            environment = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
            environment.pop("PYTHONPATH", None)
            # Without a pip of its own (making one takes long): the system's
            # pip, run by the environment's Python, installs into it.
            subprocess.run([sys.executable, "-m", "venv", "--without-pip",
                            "--system-site-packages", os.path.join(scratch, "venv")],
                           check=True, timeout=120)
            python = os.path.join(scratch, "venv", "bin", "python")
            installed = subprocess.run(
                [python, "-m", "pip", "install", "./clients/python"], cwd=REPOSITORY,
                env=environment, capture_output=True, text=True, timeout=180)
            self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
            with open(os.path.join(scratch, "example.py"), "w", encoding="utf-8") as example:
                example.write(code)
            ran = subprocess.run([python, "example.py"], cwd=scratch, env=environment,
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(ran.returncode, 0, ran.stderr)
            self.assertEqual(ran.stdout, output)
            where = subprocess.run([python, "-c", "import torvix_automation; "
                                    "print(torvix_automation.__file__)"], cwd=scratch,
                                   env=environment, capture_output=True, text=True, timeout=60)
            self.assertIn(os.path.join(scratch, "venv"), where.stdout)


if __name__ == "__main__":
    unittest.main()
