"""The Python client of the TorvixAutomation helper.

    from torvix_automation import start
    with start("sim") as helper:
        print(helper.health()["version"])
"""

from .client import Client, Observation, Recording, python_name, wire_name
from .digests import locator_digest, selector_text, value_digest
from .errors import HelperStartError, TorvixError
from .events import Event
from .helper import Helper, attach, find_helper_binary, process_start_ms, start
from .sim_control import SimControl, SimControlError

__version__ = "0.1.0"

__all__ = [
    "Client", "Event", "Helper", "HelperStartError", "Observation", "Recording", "SimControl",
    "SimControlError", "TorvixError", "attach", "find_helper_binary", "locator_digest",
    "process_start_ms", "python_name", "selector_text", "start", "value_digest", "wire_name",
]
