"""Starting the TorvixAutomation helper as this process's own child."""

from __future__ import annotations

import errno
import os
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Dict, Mapping, Optional, Sequence

from .client import Client
from .connection import LineSocket
from .errors import HelperStartError
from .sim_control import SimControl

# The helper refuses socket paths longer than this many bytes.
MAX_SOCKET_PATH_BYTES = 103
# Start-up takes milliseconds; this only bounds a helper that hangs.
DEFAULT_START_WAIT = 10.0
# The helper exits 0.2 s after answering shutdown.
SHUTDOWN_WAIT = 3.0
TERMINATE_GRACE = 2.0


def process_start_ms(pid: Optional[int] = None) -> Optional[int]:
    """A process's start time in milliseconds since the epoch, read the way
    the helper reads it for ``--parent-started-at``: field 22 of
    /proc/<pid>/stat (clock ticks since boot) and ``btime`` of /proc/stat.
    Reading it the same way keeps the two within the helper's 1000 ms
    tolerance. None when it cannot be read."""
    try:
        with open(f"/proc/{pid or 'self'}/stat", encoding="utf-8", errors="replace") as stat:
            line = stat.readline()
        with open("/proc/stat", encoding="utf-8") as system:
            boot = next((int(row.split()[1]) for row in system if row.startswith("btime ")), None)
        # The command name may hold blanks and parentheses: the fields after
        # it start at the last ')', with field 3 (the state) first.
        ticks = int(line[line.rindex(")") + 1:].split()[22 - 3])
        hertz = os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None
    if boot is None or hertz <= 0:
        return None
    return boot * 1000 + ticks * 1000 // hertz


def find_helper_binary(binary: Optional[str] = None) -> str:
    """``binary``, else $TORVIX_AUTOMATION_BINARY, else TorvixAutomation on PATH."""
    chosen = binary or os.environ.get("TORVIX_AUTOMATION_BINARY")
    if chosen:
        if os.path.isfile(chosen) and os.access(chosen, os.X_OK):
            return chosen
        raise HelperStartError(f"{chosen} is not an executable file")
    found = shutil.which("TorvixAutomation")
    if found:
        return found
    raise HelperStartError("cannot find the TorvixAutomation helper: pass binary=, set "
                           "TORVIX_AUTOMATION_BINARY, or put it on PATH (cmake --install)")


def _private_directory() -> str:
    root = tempfile.gettempdir()
    if len(os.path.join(root, "torvix-py-XXXXXXXX", "helper.sock").encode()) > MAX_SOCKET_PATH_BYTES:
        root = "/tmp"
    # mkdtemp makes it mode 700: only this user reaches the sockets inside.
    return tempfile.mkdtemp(prefix="torvix-py-", dir=root)


class Helper(Client):
    """A helper started by this process and the connection to it. Leaving a
    ``with`` block (or ``stop()``) asks it to shut down, waits for it, and
    removes its private directory."""

    def __init__(self, process: subprocess.Popen, connection: LineSocket, directory: str,
                 sim: Optional[SimControl], answer_wait: Optional[float]) -> None:
        super().__init__(connection, answer_wait)
        self.process = process
        self.directory = directory
        self.socket_path = os.path.join(directory, "helper.sock")
        #: The simulated desktop's control socket, when it was asked for.
        self.sim = sim
        self.returncode: Optional[int] = None

    def output(self) -> str:
        """What the helper wrote to its standard output and error so far."""
        try:
            with open(os.path.join(self.directory, "helper.out"), encoding="utf-8",
                      errors="replace") as out:
                return out.read()
        except OSError:
            return ""

    def stop(self) -> int:
        """Shuts the helper down (SIGTERM, then SIGKILL, when it does not go)
        and returns its exit status."""
        if self.returncode is not None:
            return self.returncode
        if not self.closed and self.process.poll() is None:
            try:
                self.shutdown()
            except (ConnectionError, TimeoutError, OSError):
                pass
        self.close()
        self.returncode = _end_process(self.process)
        if self.sim is not None:
            self.sim.close()
        shutil.rmtree(self.directory, ignore_errors=True)
        return self.returncode

    def __exit__(self, *exc: object) -> None:
        self.stop()


def _end_process(process: subprocess.Popen) -> int:
    try:
        return process.wait(SHUTDOWN_WAIT)
    except subprocess.TimeoutExpired:
        pass
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(TERMINATE_GRACE)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def _await_listening(process: subprocess.Popen, path: str, directory: str,
                     within: float) -> LineSocket:
    deadline = time.monotonic() + within
    while True:
        if process.poll() is not None:
            raise _start_failure(f"the helper exited with status {process.returncode} before it "
                                 "was ready", directory)
        try:
            return LineSocket.connect(path)
        except OSError as error:
            # Not bound yet, or bound and not yet listening: try again shortly.
            if error.errno not in (errno.ENOENT, errno.ECONNREFUSED, errno.EAGAIN):
                raise _start_failure(f"cannot connect to {path}: {error}", directory) from error
        if time.monotonic() >= deadline:
            raise _start_failure(f"the helper did not open its socket within {within:g} s",
                                 directory)
        time.sleep(0.01)


def _start_failure(what: str, directory: str) -> HelperStartError:
    try:
        with open(os.path.join(directory, "helper.out"), encoding="utf-8",
                  errors="replace") as out:
            output = out.read().strip()
    except OSError:
        output = ""
    return HelperStartError(what + ("; its standard error:\n" + output if output
                                    else " (it wrote nothing to its standard error)"))


def start(platform: Optional[str] = None, *, binary: Optional[str] = None,
          sim_control: bool = False, env: Optional[Mapping[str, str]] = None,
          arguments: Sequence[str] = (), start_wait: float = DEFAULT_START_WAIT,
          answer_wait: Optional[float] = None) -> Helper:
    """Starts the helper as this process's child and connects to it.

    ``platform`` is the desktop (``"sim"``, ``"sim:<scenario.json>"``,
    ``"x11"``, ``"none"``; None leaves TORVIX_AUTOMATION_PLATFORM as it is).
    With ``sim_control`` the simulated desktop gets a control socket, reached
    through ``helper.sim``. ``env`` adds to (or, with None values, removes
    from) the helper's environment.

    The helper admits only its parent: it is given this process's pid and
    start time, and this process connects. Returns once the helper listens;
    raises HelperStartError when it exits first or does not listen within
    ``start_wait`` seconds.
    """
    executable = find_helper_binary(binary)
    directory = _private_directory()
    try:
        return _launch(executable, directory, platform, sim_control, env, arguments, start_wait,
                       answer_wait)
    except BaseException:
        shutil.rmtree(directory, ignore_errors=True)
        raise


def _launch(executable: str, directory: str, platform: Optional[str], sim_control: bool,
            env: Optional[Mapping[str, str]], arguments: Sequence[str], start_wait: float,
            answer_wait: Optional[float]) -> Helper:
    socket_path = os.path.join(directory, "helper.sock")
    environment: Dict[str, str] = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    if platform is not None:
        environment["TORVIX_AUTOMATION_PLATFORM"] = platform
    control_path = None
    if sim_control:
        control_path = os.path.join(directory, "sim-control.sock")
        environment["TORVIX_AUTOMATION_SIM_CONTROL"] = control_path

    command = [executable, "--socket", socket_path, "--parent-pid", str(os.getpid())]
    started = process_start_ms()
    if started is not None:
        command += ["--parent-started-at", str(started)]
    command += list(arguments)
    with open(os.path.join(directory, "helper.out"), "wb") as output:
        # A session of its own: a Ctrl-C at the terminal reaches this process,
        # which shuts the helper down in order.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, env=environment,
                                   start_new_session=True)
    try:
        connection = _await_listening(process, socket_path, directory, start_wait)
    except BaseException:
        if process.poll() is None:
            process.kill()
        process.wait()
        raise
    sim = SimControl(control_path) if control_path else None
    return Helper(process, connection, directory, sim, answer_wait)


def attach(socket_path: str, answer_wait: Optional[float] = None) -> Client:
    """Connects to a helper already listening at ``socket_path`` (started by
    this process with its pid as ``--parent-pid``)."""
    return Client.attach(socket_path, answer_wait)


__all__ = ["Helper", "attach", "find_helper_binary", "process_start_ms", "start"]
