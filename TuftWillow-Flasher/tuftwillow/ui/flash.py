"""Flash page: source analysis, preflight, plan confirmation, the programming job, and the
board, port and per-method entries it remembers (`entries` keeps the entries)."""

from __future__ import annotations

import os
import threading
import tkinter as tk
from pathlib import Path
from tkinter import ttk
from typing import Any

from tuftwillow import autodetect, formats, jobs, methods
from tuftwillow.engine import Command, Plan
from tuftwillow.devices import Device
from tuftwillow.errors import DeviceChanged, FlasherError, StorageError
from tuftwillow.findings import Findings, source_findings
from tuftwillow.methods import ADDRESS, TARGET, Derived, DeviceKind, Method, method_record
from tuftwillow.jobs import confirm_text
from tuftwillow.session import (Analysed, PortChoice, Session,
                                yields_to_detection)
from tuftwillow.terminal import latest_percent
from tuftwillow.texts import build_line, failure_text, probe_text, project_line
from tuftwillow.ui.analysis import ANALYSING, analyse_later, takes_long
from tuftwillow.ui.context import Context
from tuftwillow.ui.discovery import board_worker
from tuftwillow.ui.entries import EntriesMemory, method_fields
from tuftwillow.ui.page import Page
from tuftwillow.ui.widgets import (BG, FAILURE, FG, GOLD, SUCCESS, Writer, body, header, label,
                                   pad, row, section, textview, wrap_to_width, yielding)

ANALYSIS_DELAY_MS = 350
READY = "Ready"
SKIPPED = "… (more output than the view can follow; the job log holds all of it)"


class FlashPage(Page):
    """The Flash page and the job lifecycle."""

    def __init__(self, parent: tk.Misc, context: Context) -> None:
        super().__init__(parent, context)
        self.source = tk.StringVar(self, "")
        self.method = tk.StringVar(self, methods.labels()[0])
        self.target = tk.StringVar(self, "auto")
        self.address = tk.StringVar(self, "")
        # Every field's entry by its key; the two that have widgets of their own come first.
        self.values: dict[str, tk.StringVar] = {TARGET: self.target, ADDRESS: self.address}
        self.findings: Findings | None = None  # the analysis shown, the preflight's too
        self.port = tk.StringVar(self, "")
        self.status = tk.StringVar(self, READY)
        self.trust = tk.BooleanVar(self, False)
        self.inspect_text = tk.StringVar(self, "Select a firmware file or project folder.")
        self.device_text = tk.StringVar(self, "No device selected")
        self.source_timer: str | None = None
        self.selected_identity: tuple | None = None
        self.board_requests: set = set()
        self.job_phase = ""
        self.outcome_shown = False  # the status holds the last job's result
        # What the entries held per method, and for which source; restored from the session.
        self.memory = EntriesMemory()
        self.recalled_target: str | None = None  # a target put back from memory, not typed
        self.proposed_target = ""  # what the chosen device's USB identity put in the entry
        self.saved_port: PortChoice | None = None  # claimed on the first scan
        self.method_shown: str | None = None  # nothing is remembered until the method is back
        self.saved_method: tuple[int, str | None] | None = None
        self.build()
        self.source.trace_add("write", lambda *_: self.source_changed())
        self.method.trace_add("write", lambda *_: self.method_written())
        for kind, handler in (("board", self.on_board), ("phase", self.on_phase),
                              ("log", self.on_log), ("done", self.on_done),
                              ("analysis", self.on_analysis), ("internal", self.on_internal),
                              ("device-list", self.on_device_list),
                              ("scan-failed", self.device_text.set)):
            context.listen(kind, handler)
        context.provide("flash-device", self.use_device)
        context.provide("flash-board", self.chosen_device)
        self.target.trace_add("write", lambda *_: (self.clear_outcome(), self.show_device()))
        context.provide("run-plan", self.run_plan)

    def build(self) -> None:
        header(self, "Flash firmware")
        page = body(self)
        # On a short window the form scrolls; the progress bar and the log keep their room.
        holder, form = yielding(page)

        section(form, "01", "Firmware or project")
        line = row(form)
        self.src_entry = ttk.Entry(line, textvariable=self.source)
        self.src_entry.pack(side="left", fill="x", expand=True)
        ttk.Button(line, text="File…", command=lambda: self.choose(False)).pack(
            side="left", padx=pad(line, 8, 0))
        ttk.Button(line, text="Folder…", command=lambda: self.choose(True)).pack(
            side="left", padx=pad(line, 6, 0))
        self.source_line = label(form, self.inspect_text, muted=True, wrap=710)
        # Shown only for a source that can be analysed but not programmed.
        self.only_line = label(form, methods.analysis_only_notice(), wrap=710)
        self.only_line.configure(fg=GOLD)
        self.only_line.pack_forget()
        self.analysis_only = False
        self.analysis_request = 0  # the newest source analysis; older results are dropped
        self.analysing = False  # that analysis runs on a worker

        section(form, "02", "Target device")
        line = row(form)
        self.ports = ttk.Combobox(line, textvariable=self.port, state="readonly")
        self.ports.pack(side="left", fill="x", expand=True)
        self.ports.bind("<<ComboboxSelected>>", lambda _event: self.port_selected())
        ttk.Button(line, text="Refresh", command=self.scan).pack(side="left", padx=pad(line, 8, 0))
        label(form, self.device_text, muted=True, wrap=710)

        section(form, "03", "Configuration")
        line = row(form)
        self.mode = ttk.Combobox(line, textvariable=self.method, values=methods.labels(),
                                 width=22, state="readonly")
        self.mode.pack(side="left", padx=pad(line, 0, 8))
        self.mode.bind("<<ComboboxSelected>>", lambda _event: self.method_picked())
        # Typeable; for a PlatformIO project it lists the declared environments.
        self.target_entry = ttk.Combobox(line, textvariable=self.target)
        self.target_entry.pack(side="left", fill="x", expand=True)
        self.addr_entry = ttk.Entry(line, textvariable=self.address, width=13)
        self.addr_entry.pack(side="left", padx=pad(line, 8, 0))
        self.modehint = label(form, "", muted=True, wrap=720)
        # The entries of a method's further fields, each with its caption.
        self.more = tk.Frame(form, bg=BG)
        self.more.pack(fill="x", after=self.modehint)
        self.more_entries: list[ttk.Combobox] = []
        self.trust_check = ttk.Checkbutton(form, text="Trust project scripts",
                                           variable=self.trust)
        self.trust_check.pack(anchor="w", pady=pad(form, 4, 2))

        tail = tk.Frame(page, bg=BG)
        tail.pack(side="bottom", fill="both", expand=True, before=holder)
        line = row(tail)
        self.go = ttk.Button(line, text="Flash / Build", style="Accent.TButton",
                             command=self.start)
        self.go.pack(side="right")
        self.cancel = ttk.Button(line, text="Cancel", command=self.cancel_job, state="disabled")
        self.cancel.pack(side="right", padx=pad(line, 0, 8))
        self.status_line = label(line, self.status)
        self.status_line.pack_configure(side="left", expand=True)
        wrap_to_width(self.status_line)  # the room left of the buttons, whatever it is

        self.progress = ttk.Progressbar(tail, mode="determinate", value=0)
        self.progress.pack(fill="x", pady=pad(tail, 7, 8))
        self.log = textview(tail, 8)
        self.log_writer = Writer(self.log)
        self.mode_changed()

    def shortcuts(self) -> dict:
        return {"<Control-o>": lambda: self.choose(False), "<Control-O>": lambda: self.choose(False),
                "<F5>": self.scan}

    def scan(self) -> None:
        self.context.request("scan")

    def on_internal(self, text: str) -> None:
        self.log_writer.line(text)

    def choose(self, folder: bool) -> None:
        if self.context.busy:
            return
        dialogs = self.context.dialogs
        if folder:
            path = dialogs.ask_folder("Select project folder")
        else:
            path = dialogs.ask_file("Select file")
        if path:
            self.source.set(path)

    def clear_outcome(self) -> None:
        """The last job's result belongs to the source, method and target it ran with."""
        if self.outcome_shown:
            self.outcome_shown = False
            self.status.set(READY)
            self.status_line.configure(fg=FG)

    def source_changed(self) -> None:
        self.trust.set(False)
        self.clear_outcome()
        if self.source_timer is not None:
            self.after_cancel(self.source_timer)
        self.source_timer = self.after(ANALYSIS_DELAY_MS, self.analyze_source)

    def analyze_now(self) -> None:
        """Run a pending or running analysis at once, so that what follows sees the analysed
        source."""
        if self.source_timer is not None or self.analysing:
            if self.source_timer is not None:
                self.after_cancel(self.source_timer)
            self.analyze_source(wait=True)

    def analyze_source(self, wait: bool = False) -> None:
        self.source_timer = None
        if self.context.busy:
            return
        if not self.source.get().strip():
            return
        path = str(formats.source_path(self.source.get()))
        self.memory.analysed = Analysed(path)
        self.recalled_target = None
        self.trust.set(False)
        for value in self.values.values():
            value.set("")
        self.target_entry.configure(values=())
        self.findings = None
        self.show_analysis_only(False)
        self.analysis_request += 1
        self.analysing = not wait and takes_long(path)
        if self.analysing:
            self.inspect_text.set(ANALYSING)
            analyse_later(self.context.post, "analysis", self.analysis_request,
                          lambda: source_findings(path))
        else:
            self.show_findings(source_findings(path))

    def on_analysis(self, value: tuple[int, object]) -> None:
        request, findings = value
        if request != self.analysis_request or self.context.busy:
            return  # a newer selection, or a job, came first
        self.analysing = False
        if isinstance(findings, FlasherError) or not isinstance(findings, Exception):
            self.show_findings(findings)  # a product error is one of the findings
        else:  # an internal fault of the worker
            self.inspect_text.set(self.context.faults.user_text(findings,
                                                                "while analysing the source"))
        self.analysis_shown(request)

    def on_show(self) -> None:
        # A missing tool may have been set up on Toolchains meanwhile, as the notice advises.
        if self.findings is not None:
            self.show_notice()

    def show_notice(self) -> None:
        self.show_analysis_only(methods.analysis_only(self.findings),
                                methods.source_notice(self.findings, self.context.overrides))

    def show_findings(self, findings: Findings) -> None:
        self.findings = findings
        self.show_notice()
        if isinstance(findings, formats.Project):
            self.inspect_text.set(self.describe_project(findings))
        elif isinstance(findings, list):
            self.follow_method(methods.method_serving(autodetect.BUILD_KIND, from_image=True))
            self.inspect_text.set(build_line(findings))
        elif isinstance(findings, FlasherError):  # shown in place of the analysis
            self.inspect_text.set(failure_text(findings))
        else:
            self.inspect_text.set(self.describe_image(*findings))

    def show_analysis_only(self, shown: bool, notice: str = "") -> None:
        """The notice under the source: that it is for analysis only, or what its method
        lacks (a tool that was not found)."""
        self.analysis_only = shown
        self.only_line.configure(text=notice or methods.analysis_only_notice())
        if shown or notice:
            self.only_line.pack(after=self.source_line, fill="x", anchor="w")
        else:
            self.only_line.pack_forget()

    def describe_project(self, found: formats.Project) -> str:
        text = project_line(found)
        self.follow_method(methods.method_serving(found.kind, from_image=False))
        return text

    def describe_image(self, image: formats.Image, address: str) -> str:
        text = f"{image.kind} · {image.size:,} bytes · SHA-256 {image.sha256[:12]}…"
        self.memory.analysed = Analysed(self.memory.analysed.source, image.sha256, address)
        if not self.follow_method(methods.method_for_image(image)):
            return text + " · Analysis only"
        self.propose_target()
        return text

    def follow_method(self, method: Method | None) -> bool:
        """The analysed source selects its method, whose entries it fills."""
        if method is None:
            return False
        self.method.set(method.label)
        self.mode_changed()
        self.fill_entries(method, blank=False)
        return True

    def fill_entries(self, method: Method, blank: bool) -> None:
        """The method's entries as the analysed source gives them; with `blank`, every other
        entry as a blank field means, so no entry keeps another method's chip or board."""
        derived = self.derived(method)
        self.target_entry.configure(values=derived.choices.get(TARGET, ()))
        for field in method.fields:
            if field.key in self.values and (blank or field.key in derived.values):
                self.values[field.key].set(derived.values.get(field.key, field.default))

    def derived(self, method: Method) -> Derived:
        """What the analysed source gives the method's fields."""
        if self.findings is None or not self.source.get().strip():
            return methods.Derived()
        return methods.derive(method, self.source.get(), self.findings)

    def chosen_method(self) -> Method:
        return method_record(self.method.get())

    def mode_changed(self) -> None:
        method = self.chosen_method()
        derived = self.derived(method)
        for key, entry in ((ADDRESS, self.addr_entry), (TARGET, self.target_entry)):
            used = method.field(key) is not None and key not in derived.fixed
            entry.configure(state="normal" if used else "disabled")
        self.modehint.configure(text=derived.caption or method.caption)
        self.show_more_fields(method)
        self.trust.set(False)
        target = method.field(TARGET)
        if target is not None and target.default and not self.target.get():
            self.target.set(target.default)
        if method.identifies_board:
            if self.target.get() == "auto":
                self.target.set("")
            self.request_board()
        self.propose_target()
        if self.context.devices:
            self.on_device_list()  # the method decides which devices are offered
        else:
            self.show_device()

    def offered_devices(self) -> list[Device]:
        """The listed devices of the chosen method's kind (all of them for a local build)."""
        method = self.chosen_method()
        if not method.needs_device:
            return list(self.context.devices)
        return [device for device in self.context.devices if method.offers(device)]

    def show_more_fields(self, method: Method) -> None:
        """An entry with its caption for each field beyond the chip or board and address."""
        for child in self.more.winfo_children():
            child.destroy()
        self.more_entries = []
        for field in method.fields:
            if field.key in (TARGET, ADDRESS):
                continue
            value = self.values.setdefault(field.key, tk.StringVar(self, field.default))
            if not value.get().strip():  # emptied by a new source: blank means the default
                value.set(field.default)
            line = row(self.more)
            label(line, field.caption, muted=True).pack_configure(side="left", fill="none")
            entry = ttk.Combobox(line, textvariable=value, values=self.derived(method).choices.get(
                field.key, ()))
            entry.pack(side="left", fill="x", expand=True, padx=pad(line, 8, 0))
            self.more_entries.append(entry)

    def preflight(self) -> Plan:
        method = self.chosen_method()
        device = next((d for d in self.context.devices if d.label == self.port.get()), None)
        if device is not None and device.identity != self.selected_identity and not self.analysis_only:
            raise DeviceChanged("Device changed. Select the port again.")
        values = {key: self.values[key].get() for key in method_fields(method.label)}
        return methods.preflight(method.label, self.source.get(), device, values,
                                 self.trust.get(), self.context.overrides, self.findings)

    def start(self) -> None:
        if self.context.busy:
            return
        self.analyze_now()  # the preflight must see the analysed source
        try:
            plan = self.preflight()
        except FlasherError as exc:  # every refusal is shown to the user unchanged
            self.context.dialogs.error("Preflight failed", str(exc))
            return
        if not self.context.dialogs.confirm("Confirm operation", confirm_text(plan)):
            return
        self.begin_job(plan)

    def run_plan(self, plan: Plan) -> bool:
        """Another page's plan (a board's whole flash): confirmed, then run here, where its
        progress, log and Cancel are."""
        if self.context.busy or not self.context.dialogs.confirm("Confirm operation",
                                                                 confirm_text(plan)):
            return False
        self.context.show("Flash")
        self.begin_job(plan)
        return True

    def begin_job(self, plan: Plan) -> None:
        context = self.context
        context.announce("job-starting")  # the monitor lets go of the port, scans are dropped
        context.announce("job-source", str(plan.source), plan.target)  # the monitor's ELF
        context.job.busy = True
        self.go.configure(state="disabled")
        self.cancel.configure(state="normal")
        self.progress.configure(mode="indeterminate")
        self.progress.start(12)
        self.status.set("Preparing")
        self.job_phase = ""
        self.log_writer.clear()
        self.status_line.configure(fg=FG)
        for widget in (self.src_entry, self.mode, self.ports, self.target_entry, self.addr_entry,
                       self.trust_check, *self.more_entries):
            widget.configure(state="disabled")
        try:
            job = jobs.prepare(plan, context.store.root, context.job.outbox.post)
        except StorageError as exc:
            self.end_job()
            message = str(exc)
            self.status.set(message)  # not "Preparing" for a job that never ran
            self.status_line.configure(fg=FAILURE)
            self.outcome_shown = True
            context.dialogs.error("Flash / Build", message)
            return
        context.job.runner = job.runner
        context.job.job = job
        # The core keeps the job log and the history row; the window only shows the events.
        threading.Thread(target=jobs.run, args=(job, context.store, context.faults,
                                                context.job.outbox.post), daemon=True).start()

    def cancel_job(self) -> None:
        runner = self.context.job.runner
        if runner is None:
            return
        runner.cancel.set()
        self.status.set("Cancellation requested")
        self.cancel.configure(state="disabled")

    def on_phase(self, command: Command) -> None:
        self.status.set(command.phase)
        if self.context.job.job is None:
            return
        self.job_phase = command.phase
        if str(self.progress.cget("mode")) != "indeterminate":  # a new phase starts unknown
            self.progress.configure(mode="indeterminate", value=0)
            self.progress.start(12)
        cancellable = not command.writing
        if self.cancelling():
            cancellable = False
        self.cancel.configure(state="normal" if cancellable else "disabled")

    def on_log(self, text) -> None:
        if isinstance(text, jobs.Mail):
            skipped, text = text.take()
            if skipped:
                self.log_writer.line(SKIPPED)
        update = self.log_writer.write(text)
        value = latest_percent(update.lines()) if self.context.job.job is not None else None
        if value is not None and self.job_phase:
            self.show_progress(self.job_phase, value)

    def show_progress(self, phase: str, value: float) -> None:
        """The tool said how far it got: the bar shows it, and so does the status."""
        if str(self.progress.cget("mode")) != "determinate":
            self.progress.stop()
            self.progress.configure(mode="determinate")
        self.progress.configure(value=value)
        if not self.cancelling():
            self.status.set(f"{phase} — {int(value)}%")

    def cancelling(self) -> bool:
        runner = self.context.job.runner
        return runner is not None and runner.cancel.is_set()

    def on_done(self, result: str) -> None:
        # The worker set it before it posted "done".
        job = self.context.job.job
        succeeded = job is not None and job.succeeded
        try:
            self.log_writer.write(f"\n{result}\n")
            if job is not None and job.partial:
                self.log_writer.line(jobs.PARTIAL_IMAGE)
                result = f"{result}\n{jobs.PARTIAL_IMAGE}"
            self.status.set(result)
            self.status_line.configure(fg=SUCCESS if succeeded else FAILURE)
        finally:
            self.end_job()  # the window must leave the busy state regardless
        self.outcome_shown = True  # after end_job: its re-applied method is no new choice
        if succeeded:
            self.keep_session_after_job()

    def end_job(self) -> None:
        """Back to idle: inputs thawed, method re-applied, discovery resumed."""
        self.context.job.job = None
        self.context.job.busy = False
        self.context.job.runner = None
        self.progress.stop()
        self.progress.configure(mode="determinate", value=0)
        self.go.configure(state="normal")
        self.cancel.configure(state="disabled")
        self.src_entry.configure(state="normal")
        self.mode.configure(state="readonly")
        self.ports.configure(state="readonly")
        self.trust_check.configure(state="normal")
        self.mode_changed()
        self.scan()
        self.context.announce("job-ended")  # the monitor may open its port again

    # --- the device ----------------------------------------------------------------------

    def on_device_list(self) -> None:
        """A scan listed the devices: keep the chosen one while it is the very same."""
        devices = self.offered_devices()
        self.claim_saved_port()  # the first scan may bring back the saved choice
        chosen = self.port.get()
        self.ports.configure(values=[device.label for device in devices])
        kept = any(d.label == chosen and d.identity == self.selected_identity for d in devices)
        if not kept:
            if self.chosen_method().device is DeviceKind.PROBE:  # a probe may have no USB ids here
                unique = devices[0] if len(devices) == 1 else None
            else:
                unique = autodetect.unique_device(devices)
            self.port.set(unique.label if unique is not None else "")
            self.port_selected()
        elif self.chosen_method().identifies_board and not self.target.get():
            self.request_board()

    def port_selected(self) -> None:
        device = next((d for d in self.context.devices if d.label == self.port.get()), None)
        self.selected_identity = device.identity if device is not None else None
        self.show_device()
        self.request_board()
        self.propose_target()

    def show_device(self) -> None:
        """The chosen device, else what the job reaches without one (a board in BOOTSEL mode)."""
        device = next((d for d in self.context.devices if d.label == self.port.get()), None)
        if device is not None:
            hint = probe_text(device) or autodetect.interface_hint(device)
            self.device_text.set(f"{hint} · Serial: {device.serial or 'unknown'}")
            return
        method = self.chosen_method()
        reached = ""
        if method.reaches is not None:
            values = {key: self.values[key].get().strip() for key in method_fields(method.label)}
            request = methods.Request(Path(self.source.get().strip()), None, values,
                                      self.context.overrides)
            try:
                reached = method.reaches(method, request)
            except FlasherError:  # the entries do not say yet; the preflight will
                pass
        self.device_text.set(reached or "No device selected")

    def propose_target(self) -> None:
        """Fill an empty target with what the chosen device's USB identity suggests; the user
        sees it in the entry and in the confirmation before anything runs. A proposal the user
        left as it was follows the device chosen next: it must not stand for another board."""
        method = self.chosen_method()
        device = next((d for d in self.context.devices if d.identity == self.selected_identity),
                      None)
        if method.propose is None or device is None:
            return
        if self.target.get() and self.target.get() != self.proposed_target:
            return  # typed, chosen or recalled
        self.proposed_target = method.propose(device)
        if self.target.get() != self.proposed_target:  # a write is a new choice: no outcome
            self.target.set(self.proposed_target)

    def chosen_device(self) -> Device | None:
        """The device chosen here, while it is the very one that was chosen."""
        return next((d for d in self.context.devices if d.label == self.port.get()
                     and d.identity == self.selected_identity), None)

    def use_device(self, device) -> None:
        """Devices' "Select for flashing": this device is the target now, with a method that
        programs through devices of its kind (a probe without a serial port: a probe method)."""
        method = self.chosen_method()
        if method.needs_device and not method.offers(device):
            serving = next((m for m in methods.METHOD_TABLE if m.offers(device)), None)
            if serving is not None:
                self.method.set(serving.label)
                self.method_picked()
        self.port.set(device.label)
        self.port_selected()

    def request_board(self) -> None:
        if self.context.busy or not self.chosen_method().identifies_board:
            return
        device = next((d for d in self.context.devices if d.identity == self.selected_identity),
                      None)
        if device is None or device.identity in self.board_requests:
            return
        self.board_requests.add(device.identity)
        threading.Thread(target=board_worker,
                         args=(self.context.post, self.context.faults, device.identity,
                               device.port, dict(self.context.overrides)), daemon=True).start()

    def on_board(self, answer: tuple) -> None:
        identity, fqbn = answer
        self.board_requests.discard(identity)
        if (not self.context.busy and identity == self.selected_identity
                and self.chosen_method().identifies_board and fqbn
                and yields_to_detection(self.target.get(), self.recalled_target)):
            self.target.set(fqbn)

    # --- the remembered session ----------------------------------------------------------

    def restore(self, saved: Session) -> None:
        """The saved source, method, entries per method and device, where they still hold."""
        self.memory.kept = dict(saved.fields)
        self.saved_port = saved.port  # ports can only be matched against the first scan
        self.method_shown = None
        self.saved_method = None
        # os.path.exists: a name the system refuses (too long) is no existing source either
        if saved.source is not None and os.path.exists(formats.source_path(saved.source)):
            self.source.set(saved.source)
            self.after_cancel(self.source_timer)
            self.analyze_source()
        if self.analysing:  # a large source: the method follows the analysis
            self.saved_method = (self.analysis_request, saved.method)
        else:
            self.restore_method(saved.method)

    def analysis_shown(self, request: int) -> None:
        """An analysis on a worker has been shown; the saved method may follow it now."""
        if self.saved_method is not None and self.saved_method[0] == request:
            self.restore_method(self.saved_method[1])

    def restore_method(self, method: str | None) -> None:
        """The saved method over what the analysis derived, and its fields where they hold."""
        self.saved_method = None
        if method is not None:
            self.method.set(method)
            self.mode_changed()
        self.recall_fields(self.method.get())
        # From here on a method change keeps what the entries held for the method before.
        self.method_shown = self.method.get()

    def claim_saved_port(self) -> None:
        """On the first scan: choose the saved device again when the very same is present."""
        saved, self.saved_port = self.saved_port, None
        device = saved.find(self.context.devices) if saved is not None else None
        if device is not None:
            self.port.set(device.label)
            self.port_selected()

    def method_written(self) -> None:
        """Keep what the method that was shown until now had in its entries."""
        self.clear_outcome()
        if self.method_shown is None:
            return
        self.remember_fields(self.method_shown)
        self.method_shown = self.method.get()

    def remember_fields(self, method: str) -> None:
        self.memory.keep(method, {name: value.get() for name, value in self.values.items()})

    def recall_fields(self, method: str) -> None:
        """Fill the method's entries with what it had last for this source, where that still
        holds."""
        fixed = self.derived(method_record(method)).fixed
        declared = self.target_entry.cget("values")  # what the analysed project declares
        for name, value in self.memory.recall(method, fixed, declared).items():
            if name in self.values:
                self.values[name].set(value)
                if name == TARGET:
                    self.recalled_target = value

    def method_picked(self) -> None:
        """The user chose a method in the list."""
        self.fill_entries(self.chosen_method(), blank=True)
        self.mode_changed()
        self.recall_fields(self.method.get())

    def remembered(self) -> dict[str, Any]:
        if self.saved_method is not None:
            # Closed before the restored source was analysed: the saved choice still stands.
            method = self.saved_method[1] or self.method.get()
        else:
            method = self.method.get()
            self.remember_fields(method)
        flash = next((d for d in self.context.devices if d.label == self.port.get()
                      and d.identity == self.selected_identity), None)
        return {"source": self.source.get() or None, "method": method,
                "fields": dict(self.memory.kept),
                "port": None if flash is None else PortChoice.of(flash)}

    def keep_session_after_job(self) -> None:
        try:
            self.context.request("keep-session")
        except StorageError as exc:
            self.log_writer.line(f"Settings could not be saved: {exc}")
