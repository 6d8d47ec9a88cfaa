"""A client of one TorvixAutomation helper: requests, answers and event lines."""

from __future__ import annotations

import collections
import json
import re
import time
from dataclasses import dataclass
from typing import Any, Deque, Dict, Iterator, List, Optional, Union

from .connection import LineSocket
from .digests import locator_digest, selector_text, value_digest
from .errors import TorvixError
from .events import Event

JsonObject = Dict[str, Any]
Selector = Dict[str, Any]

# How long an answer may take unless the request's own timeoutMs says longer:
# the same rule as torvixctl's.
DEFAULT_ANSWER_WAIT = 30.0
ANSWER_MARGIN = 5.0

# Failures with a null id that turn the client away instead of answering a
# request; the helper closes the connection after them.
_REFUSALS = ("unauthorized", "connection_busy")


def wire_name(python_name: str) -> str:
    """``element_inspect_point`` -> ``inspectPoint`` style: a parameter's name
    on the wire."""
    head, *rest = python_name.split("_")
    return head + "".join(part[:1].upper() + part[1:] for part in rest)


def python_name(method: str) -> str:
    """The Python method for a wire method: ``element.inspectPoint`` ->
    ``element_inspect_point``."""
    return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", method).replace(".", "_").lower()


def _params(arguments: Dict[str, Any]) -> JsonObject:
    """A typed method's arguments as request params: wire names, and None
    (not given) left out so the helper applies its default."""
    return {wire_name(name): value for name, value in arguments.items()
            if name != "self" and value is not None}


@dataclass(frozen=True)
class Observation:
    """What a strict ``element.tree`` handed out, ready for a preparation."""

    requested: Selector
    selector: Selector
    binding: JsonObject
    password_state: str
    node: JsonObject


class Recording:
    """A running recording: its id, its events, and its stop (also on leaving
    a ``with`` block)."""

    def __init__(self, client: "Client", recording_id: str) -> None:
        self._client = client
        self.id = recording_id
        self.summary: Optional[JsonObject] = None

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """This recording's event lines as they arrive. Ends after
        "recording.ended", or when no line came for ``timeout`` seconds."""
        for event in self._client.events(timeout=timeout):
            if event.name == "recording.ended" and event.payload.get("recordingId") != self.id:
                continue
            yield event
            if event.ends_recording:
                return

    def stop(self) -> JsonObject:
        """``recording.stop``; its answer (counts of events and gaps) is kept
        in ``summary``. Stopping a recording that ended on its own is no error."""
        if self.summary is None:
            try:
                self.summary = self._client.recording_stop(recording_id=self.id)
            except TorvixError as error:
                if error.code != "recording_state":
                    raise
                self.summary = {}
        return self.summary

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc: object) -> None:
        if not self._client.closed:
            self.stop()


class Client:
    """A connection to a helper. Use it from one thread at a time: requests are
    answered strictly in order, and event lines that arrive while a request
    waits are kept for ``events()``.

    Every typed method sends one request and returns its ``result`` object, or
    raises TorvixError with the failure's code, message and details. A
    parameter left at None is not sent, so the helper's default applies.
    """

    def __init__(self, connection: LineSocket, answer_wait: Optional[float] = None) -> None:
        self._connection = connection
        self._answer_wait = answer_wait
        self._events: Deque[Event] = collections.deque()
        self._next_id = 1
        self.closed = False

    @classmethod
    def attach(cls, socket_path: str, answer_wait: Optional[float] = None) -> "Client":
        """Connects to a helper that is already listening at ``socket_path``.
        The helper admits only the process it names as its parent: this must
        be that process."""
        return cls(LineSocket.connect(socket_path), answer_wait)

    # ----- the wire ---------------------------------------------------------

    def call(self, method: str, params: Optional[JsonObject] = None,
             timeout: Optional[float] = None) -> JsonObject:
        """Sends any request and returns its ``result``. ``timeout`` (seconds)
        bounds the wait for the answer; by default 30 s, or the request's own
        ``timeoutMs`` plus ``postDelayMs`` and 5 s when that is longer."""
        if self.closed:
            raise ConnectionError("the connection to the helper is closed")
        params = dict(params or {})
        request_id = f"py-{self._next_id}"
        self._next_id += 1
        try:
            self._connection.send_object({"id": request_id, "method": method, "params": params})
        except ConnectionError:
            # A helper that turned us away may have closed before the request
            # went out; its refusal still waits in the socket.
            pass
        answer = self._await_answer(request_id, method, self._wait_for(params, timeout))
        if answer.get("ok") is True:
            result = answer.get("result")
            return result if isinstance(result, dict) else {}
        raise TorvixError.from_failure(answer, method)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Event lines as they arrive, those kept during requests first. Ends
        when no line came for ``timeout`` seconds (None: waits without end)."""
        while True:
            if self._events:
                yield self._events.popleft()
                continue
            deadline = None if timeout is None else time.monotonic() + timeout
            line = self._read(deadline)
            if line is None:
                return
            event = self._as_event(line)
            if event is not None:
                yield event

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self._connection.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _wait_for(self, params: JsonObject, timeout: Optional[float]) -> float:
        if timeout is not None:
            return timeout
        if self._answer_wait is not None:
            return self._answer_wait
        own = sum(value for key in ("timeoutMs", "postDelayMs")
                  if isinstance(value := params.get(key), int) and value > 0) / 1000.0
        return max(DEFAULT_ANSWER_WAIT, own + ANSWER_MARGIN if own > 0 else 0.0)

    def _read(self, deadline: Optional[float]) -> Optional[JsonObject]:
        try:
            raw = self._connection.read_line(deadline)
        except ConnectionError:
            self.close()
            raise
        if raw is None:
            return None
        try:
            line = json.loads(raw)
        except ValueError:
            return {}
        return line if isinstance(line, dict) else {}

    def _await_answer(self, request_id: str, method: str, wait: float) -> JsonObject:
        deadline = time.monotonic() + wait
        while True:
            line = self._read(deadline)
            if line is None:
                raise TimeoutError(f"no answer to {method} within {wait:g} s")
            event = self._as_event(line)
            if event is not None:
                self._events.append(event)
                continue
            if not isinstance(line.get("ok"), bool):
                continue
            # A null id answers a line the helper could not read as a request,
            # or turns the client away; another id is a late answer to a
            # request given up on earlier.
            answer_id = line.get("id")
            if answer_id is not None and answer_id != request_id:
                continue
            error = line.get("error")
            if answer_id is None and isinstance(error, dict) and error.get("code") in _REFUSALS:
                self.close()
            return line

    @staticmethod
    def _as_event(line: JsonObject) -> Optional[Event]:
        name = line.get("event")
        if not isinstance(name, str):
            return None
        payload = line.get("payload")
        return Event(name, payload if isinstance(payload, dict) else {})

    # ----- the methods, in the order of capabilities.methods ------------------
    # One line each: the Python name is the wire name in snake case, the
    # keyword arguments are its parameters in snake case.

    def health(self) -> JsonObject: return self.call("health")
    def capabilities(self) -> JsonObject: return self.call("capabilities")
    def shutdown(self) -> JsonObject: return self.call("shutdown")
    def permissions_request(self, permission: str) -> JsonObject: return self.call("permissions.request", _params(locals()))
    def app_launch(self, bundle_id: Optional[str] = None, *, path: Optional[str] = None, reuse: Optional[bool] = None, activate: Optional[bool] = None, wait_for_window_ms: Optional[int] = None, arguments: Optional[List[str]] = None) -> JsonObject: return self.call("app.launch", _params(locals()))
    def app_attach(self, bundle_id: Optional[str] = None, *, pid: Optional[int] = None) -> JsonObject: return self.call("app.attach", _params(locals()))
    def app_close(self, bundle_id: Optional[str] = None, *, pid: Optional[int] = None, force: Optional[bool] = None, timeout_ms: Optional[int] = None) -> JsonObject: return self.call("app.close", _params(locals()))
    def window_get(self, selector: Selector, *, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("window.get", _params(locals()))
    def window_activate(self, selector: Selector, *, timeout_ms: Optional[int] = None, post_delay_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("window.activate", _params(locals()))
    def window_wait(self, selector: Selector, state: Optional[str] = None, *, timeout_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("window.wait", _params(locals()))
    def element_inspect_point(self, x: float, y: float) -> JsonObject: return self.call("element.inspectPoint", _params(locals()))
    def element_inspect_focus(self) -> JsonObject: return self.call("element.inspectFocus")
    def element_find(self, selector: Selector, *, timeout_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("element.find", _params(locals()))
    def element_find_all(self, selector: Selector, *, max_results: Optional[int] = None, timeout_ms: Optional[int] = None) -> JsonObject: return self.call("element.findAll", _params(locals()))
    def element_tree(self, selector: Selector, *, max_depth: Optional[int] = None, max_nodes: Optional[int] = None, include_offscreen: Optional[bool] = None, strict: Optional[bool] = None) -> JsonObject: return self.call("element.tree", _params(locals()))
    def element_wait(self, selector: Selector, state: Optional[str] = None, *, timeout_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("element.wait", _params(locals()))
    def element_get_details(self, selector: Selector, *, attributes: Optional[List[str]] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("element.getDetails", _params(locals()))
    def element_click(self, selector: Selector, *, button: Optional[str] = None, click_count: Optional[int] = None, interaction_mode: Optional[str] = None, timeout_ms: Optional[int] = None, post_delay_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("element.click", _params(locals()))
    def element_input(self, selector: Selector, text: str, *, mode: Optional[str] = None, interaction_mode: Optional[str] = None, timeout_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("element.input", _params(locals()))
    def keyboard_send_keys(self, keys: Union[str, List[str]], *, selector: Optional[Selector] = None, timeout_ms: Optional[int] = None, post_delay_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("keyboard.sendKeys", _params(locals()))
    def exploration_prepare(self, *, job_id: str, operation_id: str, operation_type: str, requested: Selector, selector: str, binding: JsonObject, password_state: str, locator_digest: str, value_digest: str, text: Optional[str] = None, approval_lifetime_millis: Optional[int] = None) -> JsonObject: return self.call("exploration.prepare", _params(locals()))
    def exploration_commit(self, *, preparation_id: str, job_id: str, operation_id: str, operation_type: str) -> JsonObject: return self.call("exploration.commit", _params(locals()))
    def exploration_picture(self, binding: JsonObject) -> JsonObject: return self.call("exploration.picture", _params(locals()))
    def screen_capture(self, target: Optional[str] = None, *, image_format: Optional[str] = None, encoding_profile: Optional[str] = None, return_data: Optional[bool] = None, include_cursor: Optional[bool] = None, path: Optional[str] = None, window_id: Optional[str] = None, selector: Optional[Selector] = None, display_id: Optional[int] = None, region: Optional[JsonObject] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("screen.capture", _params(locals()))
    def capture_targets(self, *, include_preview: Optional[bool] = None) -> JsonObject: return self.call("capture.targets", _params(locals()))
    def capture_target_at_point(self, x: float, y: float) -> JsonObject: return self.call("capture.targetAtPoint", _params(locals()))
    def capture_exclusions_replace(self, owner_generation: str, supervisor: JsonObject, windows: List[JsonObject]) -> JsonObject: return self.call("capture.exclusions.replace", _params(locals()))
    def capture_exclusions_verify(self, owner_generation: str) -> JsonObject: return self.call("capture.exclusions.verify", _params(locals()))
    def capture_exclusions_clear(self, owner_generation: str) -> JsonObject: return self.call("capture.exclusions.clear", _params(locals()))
    def recording_start(self, *, capture_mouse_move: Optional[bool] = None, enrich_elements: Optional[bool] = None, screenshots: Optional[str] = None, exclusion_owner_generation: Optional[str] = None) -> JsonObject: return self.call("recording.start", _params(locals()))
    def recording_stop(self, *, recording_id: Optional[str] = None) -> JsonObject: return self.call("recording.stop", _params(locals()))
    # Beyond the specified set (announced in capabilities.methods after the 31).
    def element_hover(self, selector: Selector, *, wait_for: Optional[Selector] = None, timeout_ms: Optional[int] = None, wait_timeout_ms: Optional[int] = None, post_delay_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("element.hover", _params(locals()))
    def element_drag(self, selector: Selector, *, target: Optional[Selector] = None, to: Optional[JsonObject] = None, steps: Optional[int] = None, modifiers: Optional[List[str]] = None, timeout_ms: Optional[int] = None, post_delay_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("element.drag", _params(locals()))
    def mouse_move(self, x: float, y: float, *, post_delay_ms: Optional[int] = None) -> JsonObject: return self.call("mouse.move", _params(locals()))
    def mouse_click(self, x: float, y: float, *, button: Optional[str] = None, click_count: Optional[int] = None, modifiers: Optional[List[str]] = None, post_delay_ms: Optional[int] = None) -> JsonObject: return self.call("mouse.click", _params(locals()))
    def mouse_scroll(self, x: float, y: float, *, unit: Optional[str] = None, delta_x: Optional[int] = None, delta_y: Optional[int] = None, modifiers: Optional[List[str]] = None, post_delay_ms: Optional[int] = None) -> JsonObject: return self.call("mouse.scroll", _params(locals()))
    def element_toggle(self, selector: Selector, state: bool, *, interaction_mode: Optional[str] = None, timeout_ms: Optional[int] = None, post_delay_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("element.toggle", _params(locals()))
    def element_select(self, selector: Selector, *, item: Optional[str] = None, index: Optional[int] = None, interaction_mode: Optional[str] = None, timeout_ms: Optional[int] = None, post_delay_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("element.select", _params(locals()))
    def clipboard_read(self) -> JsonObject: return self.call("clipboard.read")
    def clipboard_write(self, text: str) -> JsonObject: return self.call("clipboard.write", _params(locals()))
    def window_wait_gone(self, *, window_id: Optional[str] = None, selector: Optional[Selector] = None, timeout_ms: Optional[int] = None) -> JsonObject: return self.call("window.waitGone", _params(locals()))
    def window_set_state(self, selector: Selector, state: str, *, timeout_ms: Optional[int] = None, explain: Optional[bool] = None, repair: Optional[str] = None) -> JsonObject: return self.call("window.setState", _params(locals()))
    def window_owned(self, selector: Selector) -> JsonObject: return self.call("window.owned", _params(locals()))

    # ----- conveniences built on them -----------------------------------------

    def record(self, *, capture_mouse_move: Optional[bool] = None,
               enrich_elements: Optional[bool] = None,
               exclusion_owner_generation: Optional[str] = None) -> Recording:
        """Starts a recording; use it in a ``with`` block to stop it at the
        end, and iterate ``events()`` for its event lines."""
        started = self.recording_start(capture_mouse_move=capture_mouse_move,
                                       enrich_elements=enrich_elements,
                                       exclusion_owner_generation=exclusion_owner_generation)
        return Recording(self, str(started.get("recordingId", "")))

    def observe(self, requested: Selector, *, max_depth: int = 1) -> Observation:
        """The observation step of a bound exploration: a strict
        ``element.tree`` of ``requested``, its binding and root node."""
        result = self.element_tree(requested, strict=True, max_depth=max_depth)
        nodes = result.get("nodes")
        root = nodes[0] if isinstance(nodes, list) and nodes and isinstance(nodes[0], dict) else {}
        binding, selector = result.get("binding"), root.get("selector")
        if not isinstance(binding, dict) or not isinstance(selector, dict):
            raise TorvixError("invalid_answer", "the strict tree answer has no binding or no root "
                              "node with a selector", {"result": result}, "element.tree")
        return Observation(requested, selector, binding, str(root.get("passwordState", "")), root)

    def prepare(self, observation: Observation, *, job_id: str, operation_id: str,
                operation_type: str = "mac.element.click", text: Optional[str] = None,
                approval_lifetime_millis: Optional[int] = None) -> JsonObject:
        """``exploration.prepare`` of an observation, with the selector text
        and both digests computed here: ``locatorDigest`` over the exact
        selector text sent, ``valueDigest`` over the text to enter (the empty
        text for a click)."""
        text_sent = selector_text(observation.selector)
        return self.exploration_prepare(
            job_id=job_id, operation_id=operation_id, operation_type=operation_type,
            requested=observation.requested, selector=text_sent, binding=observation.binding,
            password_state=observation.password_state, locator_digest=locator_digest(text_sent),
            value_digest=value_digest(text or ""), text=text,
            approval_lifetime_millis=approval_lifetime_millis)

    def commit(self, prepared: JsonObject) -> JsonObject:
        """``exploration.commit`` of what ``prepare`` returned (after the
        user's approval)."""
        return self.exploration_commit(
            preparation_id=prepared["preparationId"], job_id=prepared["jobId"],
            operation_id=prepared["operationId"], operation_type=prepared["operationType"])
