"""The digests a bound exploration asks its caller for."""

from __future__ import annotations

import base64
import hashlib
import json
from typing import Any, Dict


def locator_digest(selector_text: str) -> str:
    """``locatorDigest``: SHA-256 of the selector text's UTF-8 bytes as 64
    lower-case hexadecimal digits. It must be computed over exactly the text
    sent as ``selector``."""
    return hashlib.sha256(selector_text.encode("utf-8")).hexdigest()


def value_digest(value: str) -> str:
    """``valueDigest``: SHA-256 of the value's UTF-8 bytes in unpadded URL-safe
    Base64, the 43 characters the helper accepts. The helper only checks the
    form; the digest lets an approval name the value without holding it."""
    digest = hashlib.sha256(value.encode("utf-8")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def selector_text(selector: Dict[str, Any]) -> str:
    """The JSON text of a selector object as it is sent in ``selector``; the
    helper compares it with the canonical selector as a JSON object, so
    compact text without escapes is as good as any."""
    return json.dumps(selector, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
