"""Stand-in for pyserial's port listing in command-line tests, put first on PYTHONPATH.

FAKE_SERIAL_PORTS holds a JSON list of ports, each an object with any of device,
description, vid, pid, serial_number and location; no variable means no ports.
"""
import json
import os
from types import SimpleNamespace

FIELDS = {"device": "", "description": "", "vid": None, "pid": None, "serial_number": None,
          "product": None,
          "location": None}


def comports():
    ports = json.loads(os.environ.get("FAKE_SERIAL_PORTS", "[]"))
    return [SimpleNamespace(**{**FIELDS, **port}) for port in ports]
