#!/usr/bin/env python3
"""The inspector's page in a real browser: headless Chromium driven through
chromedriver's W3C WebDriver HTTP API, against `torvixctl --sim inspect`.

It opens the page, selects the notes window, clicks the Save button's frame in
the picture, checks that the tree selects the same node and that the selector
shown is that node's, presses Check, clicks through the page and sees the
press counted on the simulated desktop (its control socket), picks a point,
records a click made by the "user" and exports it, and saves a screenshot of
the page.

With --gtk-app it runs instead against that GTK application (the project's
probe application) on the X11 desktop it runs in (tools/desktop-session.sh):
it selects the entry by its frame, checks its selector, types a name through
the page, clicks Greet through the page and sees the application greet (its
standard error) and the greeting in the tree read again; the password entry
shows redacted.

Every wait is for a condition (a line printed, an element present in the
DOM); the only time limits guard against a hang.

  inspector_page_test.py --torvixctl PATH [--gtk-app PATH] [--screenshot PNG]
"""
import argparse
import base64
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

HANG_GUARD_S = 60
# How long WebDriver looks for an element before it gives up (a hang guard:
# it returns as soon as the element is there).
ELEMENT_WAIT_MS = 30000


class Failure(Exception):
    pass


def read_line_matching(process, pattern, what, stream=None):
    """Reads the process's standard output (or `stream`) until a line matches;
    returns the match."""
    stream = stream or process.stdout
    seen = []
    while True:
        ready, _, _ = select.select([stream], [], [], HANG_GUARD_S)
        if not ready:
            raise Failure(f"{what}: nothing within {HANG_GUARD_S} s; so far: {seen}")
        line = stream.readline()
        if not line:
            raise Failure(f"{what}: the process ended (status {process.wait()}); it printed {seen}")
        seen.append(line.rstrip())
        match = re.search(pattern, line)
        if match:
            return match


class WebDriver:
    """The few W3C WebDriver commands the test needs, over plain HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=HANG_GUARD_S) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise Failure(f"WebDriver {method} {path}: {error.code} {error.read().decode()}")

    def start(self, chromium, profile):
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={profile}", "--window-size=1500,1100"]
        # Chromium's sandbox cannot start as root; a normal user keeps it.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        capabilities = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": chromium, "args": args},
            "timeouts": {"implicit": ELEMENT_WAIT_MS, "script": ELEMENT_WAIT_MS},
        }}}
        self.session = self.request("POST", "/session", capabilities)["sessionId"]

    def cmd(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def go(self, url):
        self.cmd("POST", "/url", {"url": url})

    def find(self, css):
        """Waits (implicitly) until an element matches, and returns its reference."""
        found = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def find_all(self, css):
        found = self.cmd("POST", "/elements", {"using": "css selector", "value": css})
        return [next(iter(element.values())) for element in found]

    def text(self, element):
        return self.cmd("GET", f"/element/{element}/text")

    def attribute(self, element, name):
        return self.cmd("GET", f"/element/{element}/attribute/{name}")

    def property(self, element, name):
        return self.cmd("GET", f"/element/{element}/property/{name}")

    def rect(self, element):
        return self.cmd("GET", f"/element/{element}/rect")

    def click(self, element):
        self.cmd("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self.cmd("POST", f"/element/{element}/value", {"text": text})

    def click_at(self, x, y):
        """A real pointer click at a point of the page (CSS pixels)."""
        self.cmd("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [
                {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y)},
                {"type": "pointerDown", "button": 0},
                {"type": "pointerUp", "button": 0},
            ]}]})
        self.cmd("DELETE", "/actions")

    def script(self, body, *args):
        return self.cmd("POST", "/execute/sync", {"script": body, "args": list(args)})

    def settled(self):
        """Waits until the page has no helper request left to send or answer."""
        self.find('body[data-pending="0"]')

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.cmd("GET", "/screenshot")))

    def quit(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}")
            except (Failure, OSError):
                pass


class ControlSocket:
    """The simulated desktop's control socket: one JSON request, one answer."""

    def __init__(self, path):
        self.path = path

    def ask(self, request):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.settimeout(HANG_GUARD_S)
            connection.connect(self.path)
            connection.sendall((json.dumps(request) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = connection.recv(65536)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data)
        if not answer.get("ok"):
            raise Failure(f"control {request['op']}: {answer}")
        return answer

    def presses(self, node):
        return self.ask({"op": "state"}).get("pressed", {}).get(node, 0)


def expect(condition, message):
    if not condition:
        raise Failure(message)


def centre(rect):
    return rect["x"] + rect["width"] / 2, rect["y"] + rect["height"] / 2


def node_index(driver, identifier):
    """The index of the tree row whose node has this accessibility identifier."""
    for row in driver.find_all("#tree .node"):
        if f"#{identifier}" in driver.text(row).split():
            return int(driver.attribute(row, "data-index"))
    raise Failure(f"no tree row for #{identifier}")


def start_torvixctl(args, scratch, desktop):
    env = dict(os.environ, TMPDIR=scratch)
    env.pop("TORVIX_AUTOMATION_BINARY", None)
    env.pop("TORVIX_AUTOMATION_PLATFORM", None)
    ctl = subprocess.Popen([args.torvixctl, *desktop, "inspect", "--port", "0"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    url = read_line_matching(ctl, r"http://127\.0\.0\.1:\d+/[0-9a-f]{64}/", "torvixctl")[0]
    return ctl, url


def open_page(args, scratch, url):
    chromedriver = subprocess.Popen([args.chromedriver, "--port=0"], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
    port = int(read_line_matching(chromedriver, r"started successfully on port (\d+)",
                                  "chromedriver")[1])
    driver = WebDriver(port)
    driver.start(args.chromium, os.path.join(scratch, "profile"))
    driver.go(url)
    driver.find('body[data-ready="true"]')
    return chromedriver, driver


def end(ctl, chromedriver, driver, scratch):
    if driver:
        driver.quit()
    if chromedriver:
        chromedriver.terminate()
        chromedriver.wait()
    if ctl.poll() is None:
        ctl.send_signal(signal.SIGINT)
    status = ctl.wait(timeout=HANG_GUARD_S)
    err = ctl.stderr.read()
    # Ctrl-C is the inspector's way out: the helper shut down, 128 + SIGINT.
    expect(status == 130, f"torvixctl ended with status {status}; its standard error:\n{err}")
    # torvixctl's private directory (torvixctl-XXXXXX) must be gone; the
    # profile and the control socket are the test's own.
    left = [name for name in os.listdir(scratch) if name.startswith("torvixctl-")]
    expect(not left, f"torvixctl left files behind: {left}")


def api_call(url, method, params):
    body = json.dumps({"method": method, "params": params}).encode()
    request = urllib.request.Request(url + "api/call", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=HANG_GUARD_S) as response:
        return json.loads(response.read())["answer"]


def run_simulated(args, scratch):
    control_path = os.path.join(scratch, "sim-control.sock")
    ctl, url = start_torvixctl(args, scratch, ["--sim", "--sim-control", control_path])
    chromedriver = None
    driver = None
    try:
        control = ControlSocket(control_path)
        chromedriver, driver = open_page(args, scratch, url)
        # The notes window, chosen by hand as a user would.
        driver.click(driver.find('#windows button[data-bundle="com.example.notes"]'))
        driver.settled()
        title = driver.text(driver.find("#window-title"))
        expect(title == "Notes: Untitled", f"the window shown is {title!r}")
        expect(len(driver.find_all("#frames .frame")) > 5, "the picture has no element frames")

        # Click Save's frame in the picture.
        save = node_index(driver, "save-button")
        driver.click_at(*centre(driver.rect(driver.find(f'#frames .frame[data-index="{save}"]'))))
        driver.settled()
        selected_row = driver.find("#tree .node.selected")
        expect(int(driver.attribute(selected_row, "data-index")) == save,
               "the tree selected another node than the frame clicked")
        expect(driver.find_all(f'#frames .frame.selected[data-index="{save}"]'),
               "the clicked frame is not marked selected")
        shown = json.loads(driver.text(driver.find("#selector")))
        tree_selector = driver.script("return state.nodes[arguments[0]].selector;", save)
        expect(shown == tree_selector, f"selector shown {shown} is not the node's {tree_selector}")
        expect(shown["path"][-1].get("identifier") == "save-button",
               f"the selector does not name Save: {shown}")
        snapshot = driver.text(driver.find("#snapshot"))
        expect('"save-button"' in snapshot, f"the snapshot is not Save's: {snapshot}")

        # Check: the helper finds the selector again, and it is the same element.
        driver.click(driver.find("#check"))
        outcome = driver.attribute(driver.find("#check-result[data-outcome]"), "data-outcome")
        expect(outcome == "found", f"check said {outcome}: "
               f"{driver.text(driver.find('#check-result'))}")

        # Click through the page; the simulated desktop counts the press.
        before = control.presses("save")
        driver.click(driver.find("#act-click"))
        driver.find("#exchange-summary.ok")
        driver.settled()
        after = control.presses("save")
        expect(after == before + 1, f"Save was pressed {after - before} times, not once")
        request = json.loads(driver.text(driver.find("#exchange-request")))
        expect(request["method"] == "element.click", f"the request shown is {request}")

        # Pick mode: the element under a point of the picture, from the helper.
        body = node_index(driver, "notes-body")
        driver.click(driver.find("#pick"))
        driver.click_at(*centre(driver.rect(driver.find(f'#frames .frame[data-index="{body}"]'))))
        driver.settled()
        picked = int(driver.attribute(driver.find("#tree .node.selected"), "data-index"))
        expect(picked == body, "pick mode did not select the text area")
        driver.click(driver.find("#pick"))

        # Recording: the user's own click shows, names its element, and exports.
        driver.click(driver.find("#record-start"))
        driver.find("#record-start[disabled]")
        driver.settled()
        frame = driver.script("return state.nodes[arguments[0]].bounds;", save)
        x, y = frame["x"] + frame["width"] / 2, frame["y"] + frame["height"] / 2
        control.ask({"op": "userInput", "events": [
            {"type": "leftMouseDown", "x": x, "y": y, "clickState": 1},
            {"type": "leftMouseUp", "x": x, "y": y, "clickState": 1}]})
        driver.find("#events li:nth-child(2)")
        first = driver.text(driver.find("#events li:first-child"))
        expect("mouse down left" in first and '"Save"' in first, f"the event reads {first!r}")
        driver.click(driver.find("#record-stop"))
        driver.click(driver.find("#export:not([disabled])"))
        steps = json.loads(driver.property(driver.find("#export-text:not([hidden])"), "value"))
        expect(len(steps) == 1 and steps[0]["method"] == "element.click"
               and steps[0]["params"]["selector"]["path"][-1].get("identifier") == "save-button",
               f"the export is {steps}")

        driver.settled()
        if args.screenshot:
            driver.screenshot(args.screenshot)
    finally:
        end(ctl, chromedriver, driver, scratch)


def run_gtk(args, scratch):
    app = subprocess.Popen([args.gtk_app], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True)
    ctl = chromedriver = driver = None
    try:
        read_line_matching(app, r"^ready", "the GTK application", app.stderr)
        ctl, url = start_torvixctl(args, scratch, [])
        # The window is mapped; wait until the helper reaches it through
        # accessibility too (the application may join the bus a moment later).
        bundle = "Torvix-gtk-app"
        answer = api_call(url, "element.find",
                          {"selector": {"bundleId": bundle}, "timeoutMs": 20000})
        expect(answer["ok"], f"the GTK window never appeared to the helper: {answer}")
        chromedriver, driver = open_page(args, scratch, url)
        driver.click(driver.find(f'#windows button[data-bundle="{bundle}"]'))
        driver.settled()
        title = driver.text(driver.find("#window-title"))
        expect(title.endswith("Torvix GTK Probe"), f"the window shown is {title!r}")

        # Select the name entry by its frame in the picture.
        name = node_index(driver, "name")
        driver.click_at(*centre(driver.rect(driver.find(f'#frames .frame[data-index="{name}"]'))))
        driver.settled()
        selected = int(driver.attribute(driver.find("#tree .node.selected"), "data-index"))
        expect(selected == name, "the tree selected another node than the entry's frame")
        shown = json.loads(driver.text(driver.find("#selector")))
        expect(shown == driver.script("return state.nodes[arguments[0]].selector;", name),
               f"the selector shown is not the entry's: {shown}")
        driver.click(driver.find("#check"))
        outcome = driver.attribute(driver.find("#check-result[data-outcome]"), "data-outcome")
        expect(outcome == "found", f"check said {outcome}")

        # Type a name, then click Greet, both through the page.
        driver.type(driver.find("#input-text"), "Ada")
        driver.click(driver.find("#act-input"))
        driver.find('#exchange-summary.ok[data-method="element.input"]')
        driver.settled()
        greet = node_index(driver, "greet")
        driver.click(driver.find(f'#tree .node[data-index="{greet}"]'))
        driver.settled()
        driver.click(driver.find("#act-click"))
        driver.find('#exchange-summary.ok[data-method="element.click"]')
        read_line_matching(app, r"^greeted Ada$", "the GTK application", app.stderr)
        driver.settled()
        status = driver.text(driver.find(f'#tree .node[data-index="{node_index(driver, "status")}"]'))
        expect("Hello, Ada" in status, f"the tree read again shows {status!r}")

        # The password entry is shown as the helper answers it: redacted.
        password = node_index(driver, "password")
        driver.click(driver.find(f'#tree .node[data-index="{password}"]'))
        driver.settled()
        snapshot = driver.text(driver.find("#snapshot"))
        expect('"<redacted>"' in snapshot and "redacted true" in snapshot,
               f"the password entry's snapshot reads {snapshot!r}")
        driver.click(driver.find(f'#tree .node[data-index="{name}"]'))
        driver.settled()
        if args.screenshot:
            driver.screenshot(args.screenshot)
    finally:
        if ctl:
            end(ctl, chromedriver, driver, scratch)
        app.terminate()
        app.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torvixctl", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    parser.add_argument("--chromedriver", default=shutil.which("chromedriver") or "chromedriver")
    parser.add_argument("--gtk-app", help="run against this GTK application on the X11 desktop")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    for program in (args.chromium, args.chromedriver):
        if not shutil.which(program):
            print(f"missing {program}: ./run installs chromium and chromium-driver", file=sys.stderr)
            return 1
    scratch = tempfile.mkdtemp(prefix="tvx-inspect-", dir="/tmp")
    try:
        if args.gtk_app:
            run_gtk(args, scratch)
        else:
            run_simulated(args, scratch)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("the inspector's page works in Chromium" + (" on GTK" if args.gtk_app else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
