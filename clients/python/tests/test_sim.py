"""The client against a real helper on the built-in simulated desktop, whose
control socket shows what actually happened."""

import inspect
import itertools
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

from support import SAVE, centre, helper_binary
from torvix_automation import (Client, HelperStartError, SimControlError, TorvixError, attach,
                               locator_digest, process_start_ms, python_name, start,
                               value_digest, wire_name)


class SimulatedDesktop(unittest.TestCase):
    def setUp(self):
        helper_binary()
        self.helper = start("sim", sim_control=True)
        self.addCleanup(self.helper.stop)

    def test_every_method_the_helper_offers_has_a_typed_method_that_sends_it(self):
        methods = self.helper.capabilities()["methods"]
        self.assertGreaterEqual(len(methods), 31)
        sent = []
        spy = Client.__new__(Client)
        spy.call = lambda method, params=None, timeout=None: sent.append((method, params)) or {}
        for method in methods:
            with self.subTest(method=method):
                typed = getattr(spy, python_name(method), None)
                self.assertTrue(callable(typed), f"no method {python_name(method)}")
                required = {name: "x" for name, p in inspect.signature(typed).parameters.items()
                            if p.default is inspect.Parameter.empty}
                typed(**required)
                self.assertEqual(sent[-1][0], method)
                self.assertEqual(sorted(sent[-1][1] or {}), sorted(wire_name(n) for n in required))

    def test_a_click_reaches_the_desktop_and_a_failure_carries_code_message_details(self):
        found = self.helper.element_find(SAVE)
        self.assertEqual(found["element"]["title"], "Save")
        before = self.helper.sim.pressed("save")
        clicked = self.helper.element_click(found["element"]["selector"], interaction_mode="ax")
        self.assertEqual(clicked["interaction"], "ax")
        self.assertEqual(self.helper.sim.pressed("save"), before + 1)

        cases = [
            (lambda: self.helper.element_find({"bundleId": "com.example.nope"}, timeout_ms=1),
             "target_app_not_running", {"bundleId": "com.example.nope", "dispatch": "none"}),
            (lambda: self.helper.element_find(SAVE, timeout_ms=0), "invalid_params", {}),
            (lambda: self.helper.call("nosuch.method"), "method_not_found", {}),
        ]
        for failing, code, details in cases:
            with self.subTest(code=code):
                with self.assertRaises(TorvixError) as caught:
                    failing()
                self.assertEqual(caught.exception.code, code)
                self.assertTrue(caught.exception.message)
                self.assertEqual(caught.exception.details, details)
        # The connection is still good after failures.
        self.assertEqual(self.helper.health()["service"], "torvix-macos-automation-provider")

    def test_every_method_that_heals_takes_explain_and_repair(self):
        methods = self.helper.capabilities()["selector"]["healing"]["methods"]
        sent = []
        spy = Client.__new__(Client)
        spy.call = lambda method, params=None, timeout=None: sent.append((method, params)) or {}
        for method in methods:
            with self.subTest(method=method):
                typed = getattr(spy, python_name(method))
                required = {name: "x" for name, p in inspect.signature(typed).parameters.items()
                            if p.default is inspect.Parameter.empty}
                typed(**required, explain=True, repair="report")
                self.assertEqual(sent[-1][1]["explain"], True)
                self.assertEqual(sent[-1][1]["repair"], "report")

        # A stale title, healed and reported; the click it would have been
        # refused without leave.
        stale = {"bundleId": "com.example.notes",
                 "path": [{"role": "AXToolbar"}, {"role": "AXButton", "title": "Sav"}]}
        found = self.helper.element_get_details(stale, repair="report")
        self.assertEqual(found["healing"]["changes"],
                         [{"segment": 1, "field": "title", "from": "Sav", "to": "Save"}])
        before = self.helper.sim.pressed("save")
        with self.assertRaises(TorvixError) as caught:
            self.helper.element_click(stale, repair="report")
        self.assertEqual(caught.exception.code, "element_not_found")
        self.assertEqual(self.helper.sim.pressed("save"), before)

    def test_bound_exploration_with_the_digests_computed_by_the_client(self):
        observation = self.helper.observe(SAVE)
        self.assertEqual(observation.password_state, "clear")
        prepared = self.helper.prepare(observation, job_id="job", operation_id="press-save")
        self.assertEqual(prepared["valueDigest"], value_digest(""))
        before = self.helper.sim.pressed("save")
        committed = self.helper.commit(prepared)
        self.assertTrue(committed["dispatched"])
        self.assertEqual(self.helper.sim.pressed("save"), before + 1)
        # One approval, one action.
        with self.assertRaises(TorvixError) as again:
            self.helper.commit(prepared)
        self.assertEqual((again.exception.code, again.exception.dispatch),
                         ("exploration_conflict", "none"))

    def test_a_digest_over_other_bytes_than_the_selector_sent_is_refused(self):
        observation = self.helper.observe(SAVE)
        sent = json.dumps(observation.selector, separators=(",", ":"))
        spaced = json.dumps(observation.selector)
        with self.assertRaises(TorvixError) as caught:
            self.helper.exploration_prepare(
                job_id="job", operation_id="op", operation_type="mac.element.click",
                requested=SAVE, selector=sent, binding=observation.binding,
                password_state="clear", locator_digest=locator_digest(spaced),
                value_digest=value_digest(""))
        self.assertEqual(caught.exception.message,
                         "The observed accessibility binding changed before preparation")

    def test_recording_events_arrive_in_order_and_a_revoked_permission_ends_them(self):
        frame = self.helper.element_find(SAVE)["element"]["frame"]
        with self.helper.record(capture_mouse_move=False) as recording:
            self.assertEqual(self.helper.sim.click(*centre(frame)), 2)
            self.assertEqual(self.helper.sim.press_key(4, "h"), 2)
            events = list(itertools.islice(recording.events(timeout=10), 4))
            self.assertEqual([(e.name, e.sequence, e.payload["action"]) for e in events],
                             [("capture", 1, "down"), ("capture", 2, "up"),
                              ("capture", 3, "keyDown"), ("capture", 4, "keyUp")])
            self.assertEqual(events[2].payload["characters"], "h")
            self.helper.sim.update_system({"listenAccess": False})
            rest = list(recording.events(timeout=10))
        self.assertEqual([e.name for e in rest], ["capture.gap", "recording.ended"])
        self.assertEqual(rest[0].payload["reason"], "permission_revoked")
        self.assertEqual(rest[1].payload["recordingId"], recording.id)
        self.assertEqual(recording.summary, {})  # ended on its own: nothing left to stop

    def test_events_kept_while_a_request_waited_come_first(self):
        frame = self.helper.element_find(SAVE)["element"]["frame"]
        with self.helper.record() as recording:
            self.helper.sim.click(*centre(frame))
            # The click's lines arrive while this request waits for its answer.
            self.helper.health()
            names = [e.name for e in itertools.islice(recording.events(timeout=10), 2)]
        self.assertEqual(names, ["capture", "capture"])
        self.assertEqual(recording.summary["events"], 2)

    def test_the_control_socket_refuses_a_bad_request_and_changes_nothing(self):
        with self.assertRaises(SimControlError) as caught:
            self.helper.sim.update_node("nope", set={})
        self.assertEqual(caught.exception.message, 'node: no element has the id "nope"')
        self.helper.sim.update_node("save", set={"enabled": False})
        with self.assertRaises(TorvixError) as disabled:
            self.helper.element_wait(SAVE, "enabled", timeout_ms=50)
        self.assertEqual(disabled.exception.code, "operation_timeout")

    def test_only_the_starting_process_is_admitted_and_one_client_at_a_time(self):
        with self.assertRaises(TorvixError) as busy:
            attach(self.helper.socket_path).health()
        self.assertEqual(busy.exception.code, "connection_busy")

        self.helper.close()
        other = subprocess.run(
            [sys.executable, "-c", textwrap.dedent("""
                import sys
                from torvix_automation import TorvixError, attach
                try:
                    attach(sys.argv[1]).health()
                except TorvixError as error:
                    print(error.code, error.message)
            """), self.helper.socket_path],
            capture_output=True, text=True, timeout=60, env=dict(os.environ))
        self.assertEqual(other.stdout.strip(), "unauthorized Peer is not the launching process")
        # The starting process may come back.
        with attach(self.helper.socket_path) as again:
            self.assertEqual(again.health()["pid"], self.helper.process.pid)
            again.shutdown()


class Lifecycle(unittest.TestCase):
    def setUp(self):
        helper_binary()

    def test_the_start_time_is_read_as_the_helper_reads_it(self):
        # Our own start time is accepted; one five seconds off is taken for a
        # reused pid and the helper exits (it listens first, so it may do so
        # just after the client connected).
        log = {"TORVIX_AUTOMATION_LOG": "stderr"}
        reused = "Parent pid was reused; exiting"
        with start("sim", env=log) as helper:
            self.assertEqual(helper.health()["pid"], helper.process.pid)
            self.assertNotIn(reused, helper.output())
        started = process_start_ms()
        self.assertIsNotNone(started)
        try:
            helper = start("sim", env=log, arguments=["--parent-started-at", str(started + 5000)])
        except HelperStartError as error:
            self.assertIn(reused, str(error))
        else:
            self.addCleanup(helper.stop)
            self.assertEqual(helper.process.wait(60), 0)
            self.assertIn(reused, helper.output())

    def test_a_helper_that_cannot_start_says_why(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as scenario:
            scenario.write('{"applications": [{"nmae": "x"}]}')
            scenario.flush()
            with self.assertRaises(HelperStartError) as caught:
                start("sim:" + scenario.name)
        self.assertIn("applications[0].nmae: unknown key", str(caught.exception))

    def test_leaving_the_block_shuts_the_helper_down_and_removes_its_directory(self):
        with start("sim") as helper:
            directory = helper.directory
            self.assertTrue(os.path.exists(helper.socket_path))
        self.assertEqual(helper.returncode, 0)
        self.assertFalse(os.path.exists(directory))
        with self.assertRaises(ConnectionError):
            helper.health()


class Digests(unittest.TestCase):
    def test_known_values(self):
        # SHA-256 of the UTF-8 bytes: lower-case hexadecimal for the locator,
        # URL-safe Base64 without padding for the value ("x" needs the "-").
        cases = [("", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                  "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"),
                 ("é", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c",
                  "SplVfkAzw1Od4utlRyAXytX5VX96BiWgnxw_biumnEw"),
                 ("x", "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881",
                  "LXEWQrcmsEQBYnyp-6wy9chTD7GQPMTbAiWHF5IaSIE")]
        for text, locator, value in cases:
            with self.subTest(text=text):
                self.assertEqual(locator_digest(text), locator)
                self.assertEqual(value_digest(text), value)


if __name__ == "__main__":
    unittest.main()
