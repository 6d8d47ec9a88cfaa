"""JSON Lines over a Unix-domain socket: whole lines out, whole lines in,
every wait bounded by a deadline."""

from __future__ import annotations

import json
import select
import socket
import time
from typing import Any, Dict, Optional

# The helper refuses longer request lines; saying so here gives a clear error
# instead of a closed connection.
MAX_LINE_BYTES = 1048576


class LineSocket:
    """One connected stream socket read and written line by line."""

    def __init__(self, sock: socket.socket) -> None:
        sock.setblocking(False)
        self._sock = sock
        self._pending = bytearray()
        self._scanned = 0
        self._ended = False

    @classmethod
    def connect(cls, path: str) -> "LineSocket":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
        except OSError:
            sock.close()
            raise
        return cls(sock)

    def fileno(self) -> int:
        return self._sock.fileno()

    def send_object(self, value: Dict[str, Any]) -> None:
        # allow_nan=False: NaN and infinities are not JSON; the helper would
        # refuse the whole line.
        line = json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        data = line.encode("utf-8") + b"\n"
        if len(data) - 1 > MAX_LINE_BYTES:
            raise ValueError(f"the request line has {len(data) - 1} bytes; the helper takes at most "
                             f"{MAX_LINE_BYTES}")
        view = memoryview(data)
        while view:
            try:
                sent = self._sock.send(view)
            except BlockingIOError:
                select.select([], [self._sock], [])
                continue
            except (BrokenPipeError, ConnectionResetError) as error:
                raise ConnectionError("the helper closed the connection") from error
            view = view[sent:]

    def read_line(self, deadline: Optional[float]) -> Optional[str]:
        """The next whole line (without its line end), or None at the deadline
        (a ``time.monotonic()`` value; None waits without end). Raises
        ConnectionError when the peer closed the connection."""
        while True:
            line = self._take_line()
            if line is not None:
                return line
            if self._ended:
                raise ConnectionError("the helper closed the connection")
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self._sock], [], [], wait)
            if not ready:
                return None
            try:
                chunk = self._sock.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self._ended = True
            self._pending += chunk

    def _take_line(self) -> Optional[str]:
        newline = self._pending.find(b"\n", self._scanned)
        if newline < 0:
            self._scanned = len(self._pending)
            return None
        raw = bytes(self._pending[:newline])
        del self._pending[: newline + 1]
        self._scanned = 0
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        return raw.decode("utf-8", errors="replace")

    def close(self) -> None:
        self._sock.close()
