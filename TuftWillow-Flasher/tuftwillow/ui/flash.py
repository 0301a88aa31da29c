"""Flash page: source analysis, preflight, plan confirmation and the programming job."""

from __future__ import annotations

import threading
import tkinter as tk
from tkinter import messagebox, ttk

from tuftwillow import formats, jobs
from tuftwillow.engine import METHODS, Command, Method, Plan, make_plan, method_record, method_serving
from tuftwillow.errors import DeviceChanged, FlasherError, PlanError, StorageError
from tuftwillow.findings import Findings, is_analysis_only, source_findings
from tuftwillow.jobs import confirm_text
from tuftwillow.terminal import latest_percent
from tuftwillow.texts import ANALYSIS_ONLY, build_line, failure_text, project_line
from tuftwillow.ui.analysis import ANALYSING, analyse_later, takes_long
from tuftwillow.ui.widgets import (ACCENT, BG, FG, GOLD, SUCCESS, Writer, body, header, label,
                                   pad, row, section, textview, wrap_to_width, yielding)

ANALYSIS_DELAY_MS = 350
SKIPPED = "… (more output than the view can follow; the job log holds all of it)"


class FlashPage:
    """Mixin for the main window: the Flash page and the job lifecycle."""

    def flash_page(self, frame: tk.Frame) -> None:
        header(frame, "Flash firmware")
        page = body(frame)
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
        self.only_line = label(form, ANALYSIS_ONLY, wrap=710)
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
        self.mode = ttk.Combobox(line, textvariable=self.method, values=METHODS, width=22,
                                 state="readonly")
        self.mode.pack(side="left", padx=pad(line, 0, 8))
        self.mode.bind("<<ComboboxSelected>>", lambda _event: self.method_picked())
        # Typeable; for a PlatformIO project it lists the declared environments.
        self.target_entry = ttk.Combobox(line, textvariable=self.target)
        self.target_entry.pack(side="left", fill="x", expand=True)
        self.addr_entry = ttk.Entry(line, textvariable=self.address, width=13)
        self.addr_entry.pack(side="left", padx=pad(line, 8, 0))
        self.modehint = label(form, "", muted=True, wrap=720)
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

    def choose(self, folder: bool) -> None:
        if self.busy:
            return
        if folder:
            path = self.ask_folder("Select project folder")
        else:
            path = self.ask_file("Select file")
        if path:
            self.source.set(path)

    def source_changed(self) -> None:
        self.trust.set(False)
        self.status_line.configure(fg=FG)  # the last job's outcome belongs to the last source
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
        if self.busy:
            return
        if not self.source.get().strip():
            return
        path = str(formats.source_path(self.source.get()))
        self.trust.set(False)
        self.target.set("")
        self.address.set("")
        self.target_entry.configure(values=())
        self.show_analysis_only(False)
        self.analysis_request += 1
        self.analysing = not wait and takes_long(path)
        if self.analysing:
            self.inspect_text.set(ANALYSING)
            analyse_later(self.events, "analysis", self.analysis_request,
                          lambda: source_findings(path))
        else:
            self.show_findings(source_findings(path))

    def on_analysis(self, value: tuple[int, object]) -> None:
        request, findings = value
        if request != self.analysis_request or self.busy:
            return  # a newer selection, or a job, came first
        self.analysing = False
        if isinstance(findings, FlasherError) or not isinstance(findings, Exception):
            self.show_findings(findings)  # a product error is one of the findings
        else:  # an internal fault of the worker
            self.inspect_text.set(self.faults.user_text(findings, "while analysing the source"))
        self.analysis_shown(request)

    def show_findings(self, findings: Findings) -> None:
        self.show_analysis_only(is_analysis_only(findings))
        if isinstance(findings, formats.Project):
            self.inspect_text.set(self.describe_project(findings))
        elif isinstance(findings, list):
            self.inspect_text.set(build_line(findings))
        elif isinstance(findings, FlasherError):  # shown in place of the analysis
            self.inspect_text.set(failure_text(findings))
        else:
            self.inspect_text.set(self.describe_image(*findings))

    def show_analysis_only(self, shown: bool) -> None:
        self.analysis_only = shown
        if shown:
            self.only_line.pack(after=self.source_line, fill="x", anchor="w")
        else:
            self.only_line.pack_forget()

    def describe_project(self, found: formats.Project) -> str:
        text = project_line(found)
        method = method_serving(found.kind, from_image=False)
        if method is None:
            return text
        self.method.set(method.label)
        self.mode_changed()
        self.target_entry.configure(values=found.targets)
        self.target.set(formats.preselected(found))
        if found.kind == "Arduino":
            self.request_board()
        return text

    def describe_image(self, image: formats.Image, address: str) -> str:
        text = f"{image.kind} · {image.size:,} bytes · SHA-256 {image.sha256[:12]}…"
        method = method_serving(image.kind, from_image=True)
        if method is None:
            return text + " · Analysis only"
        self.method.set(method.label)
        self.mode_changed()
        self.target.set("auto")
        self.address.set(address)
        return text

    def chosen_method(self) -> Method:
        return method_record(self.method.get())

    def mode_changed(self) -> None:
        method = self.chosen_method()
        self.addr_entry.configure(state="normal" if method.takes_address else "disabled")
        self.target_entry.configure(state="normal" if method.takes_target else "disabled")
        self.modehint.configure(text=method.caption)
        self.trust.set(False)
        if method.auto_target and not self.target.get():
            self.target.set("auto")
        if method.identifies_board:
            if self.target.get() == "auto":
                self.target.set("")
            self.request_board()

    def preflight(self) -> Plan:
        if self.analysis_only:
            raise PlanError(ANALYSIS_ONLY)
        method = self.chosen_method()
        device = next((d for d in self.devices if d.label == self.port.get()), None)
        if device is not None and device.identity != self.selected_identity:
            raise DeviceChanged("Device changed. Select the port again.")
        if method.takes_address and not self.address.get().strip():
            raise PlanError("No verified flash address found. "
                            "Enter the address from the firmware build configuration.")
        if method.needs_trust and not self.trust.get():
            raise PlanError("Confirm that you trust the project first.")
        return make_plan(method.label, self.source.get(), device if method.needs_device else None,
                         self.target.get(), self.address.get(), self.overrides)

    def start(self) -> None:
        if self.busy:
            return
        self.analyze_now()  # the preflight must see the analysed source
        try:
            plan = self.preflight()
        except FlasherError as exc:  # every refusal is shown to the user unchanged
            messagebox.showerror("Preflight failed", str(exc), parent=self)
            return
        if not messagebox.askokcancel("Confirm operation", confirm_text(plan), parent=self):
            return
        self.begin_job(plan)

    def begin_job(self, plan: Plan) -> None:
        self.yield_port()
        self.busy = True
        self.scan_running = False
        self.go.configure(state="disabled")
        self.cancel.configure(state="normal")
        self.progress.configure(mode="indeterminate")
        self.progress.start(12)
        self.status.set("Preparing")
        self.job_phase = ""
        self.log_writer.clear()
        self.status_line.configure(fg=FG)
        for widget in (self.src_entry, self.mode, self.ports, self.target_entry, self.addr_entry,
                       self.trust_check):
            widget.configure(state="disabled")
        try:
            job = jobs.prepare(plan, self.store.root, self.outbox.post)
        except StorageError as exc:
            self.end_job()
            message = str(exc)
            self.status.set(message)  # not "Preparing" for a job that never ran
            messagebox.showerror("Flash / Build", message, parent=self)
            return
        self.runner = job.runner
        self.job = job
        # The core keeps the job log and the history row; the window only shows the events.
        threading.Thread(target=jobs.run, args=(job, self.store, self.faults, self.outbox.post),
                         daemon=True).start()

    def cancel_job(self) -> None:
        if self.runner is None:
            return
        self.runner.cancel.set()
        self.status.set("Cancellation requested")
        self.cancel.configure(state="disabled")

    def on_phase(self, command: Command) -> None:
        self.status.set(command.phase)
        if self.job is None:
            return
        self.job_phase = command.phase
        if str(self.progress.cget("mode")) != "indeterminate":  # a new phase starts unknown
            self.progress.configure(mode="indeterminate", value=0)
            self.progress.start(12)
        cancellable = not command.writing
        if self.runner is not None and self.runner.cancel.is_set():
            cancellable = False
        self.cancel.configure(state="normal" if cancellable else "disabled")

    def on_log(self, text) -> None:
        if isinstance(text, jobs.Mail):
            skipped, text = text.take()
            if skipped:
                self.log_writer.line(SKIPPED)
        update = self.log_writer.write(text)
        value = latest_percent(update.lines()) if self.job is not None else None
        if value is not None and self.job_phase:
            self.show_progress(self.job_phase, value)

    def show_progress(self, phase: str, value: float) -> None:
        """The tool said how far it got: the bar shows it, and so does the status."""
        if str(self.progress.cget("mode")) != "determinate":
            self.progress.stop()
            self.progress.configure(mode="determinate")
        self.progress.configure(value=value)
        if not (self.runner is not None and self.runner.cancel.is_set()):
            self.status.set(f"{phase} — {int(value)}%")

    def on_done(self, result: str) -> None:
        # The worker set it before it posted "done".
        succeeded = self.job is not None and self.job.succeeded
        try:
            self.log_writer.write(f"\n{result}\n")
            self.status.set(result)
            self.status_line.configure(fg=SUCCESS if succeeded else ACCENT)
        finally:
            self.end_job()  # the window must leave the busy state regardless
        if succeeded:
            self.keep_session_after_job()

    def end_job(self) -> None:
        """Back to idle: inputs thawed, method re-applied, discovery resumed."""
        self.job = None
        self.busy = False
        self.runner = None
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
        self.reopen_after_job()
