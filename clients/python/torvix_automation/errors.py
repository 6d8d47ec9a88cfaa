"""The one exception type of the client."""

from __future__ import annotations

from typing import Any, Dict, Optional


class TorvixError(Exception):
    """A failure the helper (or the simulated desktop's control socket) answered.

    ``code`` is the machine-readable code, such as "element_not_found" or
    "invalid_params"; ``message`` the helper's sentence; ``details`` the
    failure's details object (empty when the helper sent none), for instance
    ``{"dispatch": "none"}``. ``method`` names the request that failed, when
    there was one.

    Client-side trouble is not a TorvixError: a helper that cannot be started
    raises ``HelperStartError``, a connection that ends raises
    ``ConnectionError``, and an answer that does not come in time raises
    ``TimeoutError``.
    """

    def __init__(
        self,
        code: str,
        message: str,
        details: Optional[Dict[str, Any]] = None,
        method: Optional[str] = None,
    ) -> None:
        self.code = code
        self.message = message
        self.details: Dict[str, Any] = dict(details or {})
        self.method = method
        super().__init__(f"{code}: {message}")

    @property
    def dispatch(self) -> Optional[str]:
        """The ``dispatch`` detail: whether input reached another application."""
        value = self.details.get("dispatch")
        return value if isinstance(value, str) else None

    @classmethod
    def from_failure(cls, line: Dict[str, Any], method: Optional[str] = None) -> "TorvixError":
        error = line.get("error")
        if not isinstance(error, dict):
            return cls("invalid_answer", f"a failure line without an error object: {line!r}",
                       method=method)
        details = error.get("details")
        return cls(
            str(error.get("code", "")),
            str(error.get("message", "")),
            details if isinstance(details, dict) else None,
            method,
        )


class HelperStartError(RuntimeError):
    """The helper could not be found or started, or did not listen in time.

    The text says why, with what the helper wrote to its standard error.
    """
