"""Event lines of a recording."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, Optional


@dataclass(frozen=True)
class Event:
    """One event line: ``name`` is "capture", "capture.gap" or
    "recording.ended"; ``payload`` the line's payload object."""

    name: str
    payload: Dict[str, Any] = field(default_factory=dict)

    @property
    def sequence(self) -> Optional[int]:
        """The recording's sequence number ("capture" and "capture.gap")."""
        value = self.payload.get("sequence")
        return value if isinstance(value, int) and not isinstance(value, bool) else None

    @property
    def ends_recording(self) -> bool:
        return self.name == "recording.ended"
