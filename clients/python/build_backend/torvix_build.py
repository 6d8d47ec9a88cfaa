"""A build backend (PEP 517, PEP 660) for this one pure-Python package, written
with the standard library alone.

pip builds a package in an isolated environment and installs the backend's
requirements there from a package index first. This machine's kind reaches no
Python index, so a backend that requires nothing is what lets
`pip install ./clients/python` work offline, on any Python 3.9 or later.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from typing import Dict, List, Optional, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "torvix_automation"
# Wheels want a fixed time stamp no earlier than 1980 (the zip format's epoch).
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def _project() -> Dict[str, str]:
    """The [project] strings this backend needs, read from pyproject.toml
    (tomllib is only in Python 3.11 and later)."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as source:
        text = source.read()
    section = text.split("[project]", 1)[1].split("\n[", 1)[0]
    values = dict(re.findall(r'^([A-Za-z-]+)\s*=\s*"([^"]*)"', section, re.MULTILINE))
    for key in ("name", "version"):
        if key not in values:
            raise ValueError(f"pyproject.toml: [project] has no {key}")
    return values


def _metadata() -> str:
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        return "\n".join(lines) + "\n\n" + readme.read()


def _distribution() -> Tuple[str, str]:
    project = _project()
    return re.sub(r"[-_.]+", "_", project["name"]).lower(), project["version"]


def _package_files() -> List[str]:
    base = os.path.join(ROOT, PACKAGE)
    return sorted(os.path.join(PACKAGE, name) for name in os.listdir(base)
                  if name.endswith(".py") or name == "py.typed")


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _write_wheel(directory: str, files: Dict[str, bytes]) -> str:
    name, version = _distribution()
    info = f"{name}-{version}.dist-info"
    files = dict(files)
    files[f"{info}/METADATA"] = _metadata().encode("utf-8")
    files[f"{info}/WHEEL"] = (b"Wheel-Version: 1.0\nGenerator: torvix_build\n"
                              b"Root-Is-Purelib: true\nTag: py3-none-any\n")
    record = [_record_line(path, data) for path, data in files.items()]
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode("utf-8")
    wheel = f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, wheel), "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files.items():
            entry = zipfile.ZipInfo(path, ZIP_TIME)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    return wheel


def _read(path: str) -> bytes:
    with open(os.path.join(ROOT, path), "rb") as source:
        return source.read()


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, {path: _read(path) for path in _package_files()})


def build_editable(wheel_directory: str, config_settings: Optional[dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # A .pth line puts the source folder on sys.path: edits take effect at once.
    return _write_wheel(wheel_directory, {f"{PACKAGE}.pth": (ROOT + "\n").encode("utf-8")})


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    name, version = _distribution()
    base = f"{name}-{version}"
    members = ["pyproject.toml", "README.md", "build_backend/torvix_build.py"] + _package_files()
    archive_name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, archive_name), "w:gz") as archive:
        def add(path: str, data: bytes) -> None:
            entry = tarfile.TarInfo(f"{base}/{path}")
            entry.size, entry.mtime, entry.mode = len(data), int(time.time()), 0o644
            archive.addfile(entry, io.BytesIO(data))

        add("PKG-INFO", _metadata().encode("utf-8"))
        for member in members:
            add(member, _read(member))
    return archive_name
