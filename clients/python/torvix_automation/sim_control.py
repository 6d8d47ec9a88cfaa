"""The simulated desktop's control socket: user input and changes to the
desktop while the helper runs, and the desktop's own account of what
happened (presses, posted events, launches)."""

from __future__ import annotations

import json
import time
from typing import Any, Dict, List, Optional

from .connection import LineSocket
from .errors import TorvixError

JsonObject = Dict[str, Any]

DEFAULT_WAIT = 10.0


class SimControlError(TorvixError):
    """The control socket refused a request; ``message`` is its key path and
    what is wrong, for example 'node: no element has the id "nope"'. A refused
    request changed nothing."""

    def __init__(self, message: str, op: Optional[str] = None) -> None:
        super().__init__("sim_control", message, method=op)


class SimControl:
    """A connection to the control socket at ``path`` (only this user's
    processes are served). Connected on first use."""

    def __init__(self, path: str, wait: float = DEFAULT_WAIT) -> None:
        self.path = path
        self._wait = wait
        self._connection: Optional[LineSocket] = None

    def request(self, op: str, **fields: Any) -> JsonObject:
        """Sends one control request and returns its answer (without ``ok``)."""
        connection = self._connect()
        connection.send_object({"op": op, **fields})
        raw = connection.read_line(time.monotonic() + self._wait)
        if raw is None:
            raise TimeoutError(f"no answer to the control op {op} within {self._wait:g} s")
        answer = json.loads(raw)
        if not isinstance(answer, dict) or answer.get("ok") is not True:
            error = answer.get("error") if isinstance(answer, dict) else answer
            raise SimControlError(str(error), op)
        answer.pop("ok")
        return answer

    # The ops, one each (docs/simulated-desktop.md, "Control socket").
    def state(self) -> JsonObject: return self.request("state")
    def update_node(self, node: str, set: Optional[JsonObject] = None, unset: Optional[List[str]] = None) -> JsonObject: return self.request("update", node=node, **_given(set=set, unset=unset))
    def update_app(self, pid: int, set: JsonObject) -> JsonObject: return self.request("update", app=pid, set=set)
    def update_window(self, number: int, set: JsonObject) -> JsonObject: return self.request("update", window=number, set=set)
    def update_system(self, system: JsonObject) -> JsonObject: return self.request("update", system=system)
    def insert(self, parent: str, node: JsonObject, index: Optional[int] = None) -> JsonObject: return self.request("insert", parent=parent, node=node, **_given(index=index))
    def remove(self, node: str) -> JsonObject: return self.request("remove", node=node)
    def add_app(self, app: JsonObject) -> JsonObject: return self.request("addApp", app=app)
    def quit(self, pid: int) -> JsonObject: return self.request("quit", pid=pid)
    def user_input(self, events: List[JsonObject]) -> JsonObject: return self.request("userInput", events=events)
    def tap_disabled(self, reason: str) -> JsonObject: return self.request("tapDisabled", reason=reason)
    def clear_posted(self) -> JsonObject: return self.request("clearPosted")

    # ----- the user's own input, as a person would give it --------------------

    def click(self, x: float, y: float) -> int:
        """The user presses and releases the left button at (x, y); returns
        how many events were delivered."""
        events = [{"type": kind, "x": x, "y": y, "clickState": 1}
                  for kind in ("leftMouseDown", "leftMouseUp")]
        return int(self.user_input(events).get("delivered", 0))

    def press_key(self, key_code: int, characters: str = "", flags: int = 0) -> int:
        """The user presses and releases one key (a macOS virtual key code,
        such as 4 for h) with the given modifier flag bits."""
        events = [{"type": kind, "keyCode": key_code, "characters": characters,
                   "charactersIgnoringModifiers": characters, "flags": flags}
                  for kind in ("keyDown", "keyUp")]
        return int(self.user_input(events).get("delivered", 0))

    def pressed(self, node: str) -> int:
        """How often the desktop has pressed the node with this id so far."""
        return int(self.state().get("pressed", {}).get(node, 0))

    def close(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def __enter__(self) -> "SimControl":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _connect(self) -> LineSocket:
        if self._connection is None:
            self._connection = LineSocket.connect(self.path)
        return self._connection


def _given(**fields: Any) -> JsonObject:
    return {key: value for key, value in fields.items() if value is not None}
