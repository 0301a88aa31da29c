"""Live serial-port discovery and Arduino board identification, on workers.

The device list lives on the context; each scan that the window takes is announced to the
pages as "device-list", a failed one as "scan-failed" with the message to show.
"""

from __future__ import annotations

import threading

from tuftwillow import autodetect, devices
from tuftwillow.report import FaultLog
from tuftwillow.ui.context import Context, Post

SCAN_INTERVAL_MS = 1800
# Scans between two asks of the probe tool, which takes about a second to answer; the scans
# in between keep the probes it listed last.
PROBE_LIST_EVERY = 8


def scan_worker(post: Post, overrides: dict, listed: list | None) -> None:
    try:
        lister = devices.probe_lister(overrides) if listed is None else None
        post(("devices", devices.discover_all(lister, listed)))
    except Exception as exc:  # the window decides what the user sees of it
        post(("scan_error", exc))


def board_worker(post: Post, faults: FaultLog, identity: tuple, port: str,
                 overrides: dict) -> None:
    try:
        fqbn = autodetect.detect_arduino(port, overrides)
    except Exception as exc:  # noqa: BLE001 - the query never fails: this is a fault of ours
        faults.write(exc, "while identifying the board")
        fqbn = ""  # a hint: no answer, and the user is not troubled
    post(("board", (identity, fqbn)))


class Discovery:
    """Scans again a while after each scan; none while a job runs."""

    def __init__(self, context: Context) -> None:
        self.context = context
        self.running = False
        self.scans = 0
        context.listen("devices", self.on_devices)
        context.listen("scan_error", self.on_scan_error)
        # A scan from before a job reports late: its list is dropped, and the job's end scans.
        context.listen("job-starting", self.job_starting)
        context.provide("scan", lambda: self.scan())

    def scan(self) -> None:
        if self.running or self.context.busy:
            return
        self.running = True
        listed = None if self.scans % PROBE_LIST_EVERY == 0 else self.listed()
        self.scans += 1
        threading.Thread(target=scan_worker,
                         args=(self.context.post, dict(self.context.overrides), listed),
                         daemon=True).start()

    def listed(self) -> list:
        """The probes without a serial port that the last scan listed."""
        return [device for device in self.context.devices if device.probe and not device.port]

    def job_starting(self) -> None:
        self.running = False

    def on_devices(self, found: list) -> None:
        self.running = False
        if self.context.busy:
            return
        self.context.devices = list(found)
        self.context.announce("device-list")
        self.context.root.after(SCAN_INTERVAL_MS, self.scan)

    def on_scan_error(self, exc: Exception) -> None:
        self.running = False
        self.context.announce("scan-failed", self.context.faults.user_text(
            exc, "while listing serial devices"))
        self.context.root.after(SCAN_INTERVAL_MS, self.scan)
