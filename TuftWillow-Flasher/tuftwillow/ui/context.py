"""What the pages share, handed to every page: the one way a page reaches the rest of the window.

A page never touches another page's widgets. It asks for something by a named call on the
context (`request`), which the page that serves it has `provide`d, or it `announce`s what
happened to every page that listens (`listen`). Workers reach the window thread through `post`.
"""

from __future__ import annotations

import tkinter as tk
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from tuftwillow.jobs import Outbox
from tuftwillow.report import FaultLog
from tuftwillow.storage import Store
from tuftwillow.ui.dialogs import Dialogs

Post = Callable[[tuple[str, Any]], None]


@dataclass
class JobState:
    """The programming job, if one runs: every page stays out of its way while `busy`."""

    outbox: Outbox  # a job's output to the window, merged while the window is behind
    busy: bool = False
    runner: Any = None
    job: Any = None


@dataclass
class Context:
    """One per window; the pages keep a reference and read it when they act."""

    root: tk.Misc  # the window: dialogs, timers and variables belong to it
    store: Store
    faults: FaultLog
    post: Post  # (kind, value) to the window thread, from any thread
    dialogs: Dialogs
    show: Callable[[str], None]  # bring a page to front by its title
    job: JobState
    settings: dict[str, Any] = field(default_factory=dict)
    overrides: dict[str, str] = field(default_factory=dict)  # tool name -> chosen path
    devices: list = field(default_factory=list)  # the devices the last scan listed
    services: dict[str, Callable[..., Any]] = field(default_factory=dict)
    listeners: dict[str, list[Callable[..., Any]]] = field(default_factory=dict)

    @classmethod
    def make(cls, root: tk.Misc, store: Store, post: Post,
             show: Callable[[str], None]) -> Context:
        """The context of a window on `store`, with the settings it holds."""
        settings: dict[str, Any] = store.settings()
        tools = settings.get("tools")
        return cls(root=root, store=store, faults=FaultLog(store.root), post=post,
                   dialogs=Dialogs(root, settings), show=show, job=JobState(Outbox(post)),
                   settings=settings, overrides=tools if isinstance(tools, dict) else {})

    @property
    def busy(self) -> bool:
        return self.job.busy

    def provide(self, name: str, call: Callable[..., Any]) -> None:
        """Serve the named request; one page serves each name."""
        self.services[name] = call

    def request(self, name: str, *args: Any) -> Any:
        return self.services[name](*args)

    def listen(self, name: str, call: Callable[..., Any]) -> None:
        self.listeners.setdefault(name, []).append(call)

    def announce(self, name: str, *args: Any) -> None:
        """Tell every listener, in the order they listened (the pages' order)."""
        for call in list(self.listeners.get(name, ())):
            call(*args)

    def save_settings(self) -> None:
        """Store the settings with the current tool paths (failures pass up)."""
        self.settings["tools"] = self.overrides
        self.store.save(self.settings)
