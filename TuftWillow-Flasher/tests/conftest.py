"""Shared test configuration."""

import gc
import os
import threading
import time
import tkinter

import pytest
from hypothesis import HealthCheck, settings

# Speed health checks would only measure how loaded the machine is. Under CI the property
# tests draw a fixed sequence of examples, so a run's verdict does not depend on chance.
settings.register_profile("default", suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("ci", parent=settings.get_profile("default"), derandomize=True)
settings.load_profile("ci" if os.environ.get("CI", "").lower() == "true" else "default")

# How long the threads a window test started get to end before its windows are freed.
THREADS_END = 30.0


@pytest.fixture(autouse=True)
def windows_freed_on_this_thread(monkeypatch):
    """A window's objects refer to each other, so only a garbage collection frees them, and
    Tcl aborts the whole process when its interpreter is freed on another thread than the
    one that made it. A collection runs on whichever thread happens to allocate, such as a
    worker of a later test; so after a test that made a window, the threads it started
    (which may still hold the window) end first and the collection runs here."""
    made = []
    start = tkinter.Tk.__init__

    def counted(window, *args, **kwargs):
        made.append(window)
        start(window, *args, **kwargs)

    monkeypatch.setattr(tkinter.Tk, "__init__", counted)
    before = set(threading.enumerate())
    yield
    if not made:
        return
    made.clear()
    deadline = time.monotonic() + THREADS_END
    for thread in set(threading.enumerate()) - before:
        thread.join(max(0.0, deadline - time.monotonic()))
    gc.collect()
