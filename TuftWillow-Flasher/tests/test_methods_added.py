"""A method added in one record, and nowhere else, is offered by the Flash page, the command
line and Toolchains, and its plan runs."""
from __future__ import annotations

import sys
from pathlib import Path

import pytest

from tuftwillow import cli, methods
from tuftwillow.engine import Command, Plan, Role
from tuftwillow.errors import PlanError
from tuftwillow.methods import DeviceKind, Field, Method, Request
from tuftwillow.storage import Store, data_dir

from ui_support import Ui, ui  # noqa: F401

WRITE = "import sys; open(sys.argv[1], 'w').write(sys.argv[2])"


def _slot(text: str) -> str:
    if not text.isdigit():
        raise PlanError("Enter the slot as a number")
    return text


def _plan(method: Method, request: Request) -> Plan:
    """Writes the chosen slot into a file of the project: enough to see that it ran."""
    slot = method.value(request, "slot")
    python = request.tool("Ninja")  # any catalog tool stands in; its path is the interpreter
    marker = str(request.source / "slot.txt")
    return Plan(method.label, request.source, None, "", None,
                (Command("Store slot", (python, "-c", WRITE, marker, slot),
                         cwd=str(request.source), role=Role.BUILD),),
                result=method.result, verified=True)


TOY = Method("toy", "Toy loader", _plan, "Slot stored", caption="Slot of the toy loader",
             projects=("Zephyr",), fields=(Field("slot", "Slot", required="Enter a slot",
                                                 check=_slot),),
             tools=("Ninja",), device=DeviceKind.NONE)


@pytest.fixture
def toy(monkeypatch, tmp_path) -> Path:
    """The toy method in the table, its tool set, and a project it serves."""
    monkeypatch.setattr(methods, "METHOD_TABLE", (*methods.METHOD_TABLE, TOY))
    project = tmp_path / "zephyr app"
    project.mkdir()
    (project / "CMakeLists.txt").write_text("project(app)\n")
    (project / "prj.conf").write_text("")
    return project


def test_the_command_line_offers_and_runs_the_added_method(toy, tmp_path, monkeypatch, capsys):
    with pytest.raises(SystemExit):
        cli.main(["flash", "--help"])
    shown = " ".join(capsys.readouterr().out.split())
    assert 'toy ("Toy loader")' in shown and "--slot SLOT Slot (toy)" in shown
    monkeypatch.setenv("LOCALAPPDATA", str(tmp_path / "data"))
    store = Store(data_dir())
    store.save({"tools": {"Ninja": sys.executable}})
    args = ["flash", "--method", "Toy loader", "--source", str(toy), "--trust"]
    assert cli.main([*args, "--slot", "x", "--yes"]) == cli.FAILED
    assert capsys.readouterr().err == "error: Enter the slot as a number\n"
    assert cli.main([*args, "--yes"]) == cli.FAILED
    assert capsys.readouterr().err == "error: Enter a slot\n"
    assert cli.main([*args, "--slot", "7", "--yes"]) == cli.OK
    assert capsys.readouterr().out.splitlines()[-1] == "Slot stored"
    assert (toy / "slot.txt").read_text() == "7"
    assert [row[3] for row in store.history()] == ["Toy loader"]


def test_the_window_offers_and_runs_the_added_method(toy, ui: Ui):
    app = ui.app
    page = app.pages["Flash"]
    assert "Toy loader" in page.mode.cget("values")
    app.context.overrides["Ninja"] = sys.executable
    app.show("Toolchains")
    tools = app.pages["Toolchains"]
    assert tools.tooltree.item("Ninja", "values")[1] == "Ready"
    app.show("Flash")
    page.source.set(str(toy))
    ui.analysed()
    assert page.method.get() == "Toy loader"
    assert page.modehint.cget("text") == "Slot of the toy loader"
    [slot] = page.more_entries
    assert slot.winfo_ismapped() and str(page.addr_entry.cget("state")) == "disabled"
    slot.set("12")
    page.trust.set(True)
    page.start()
    ui.until(lambda: page.status.get() == "Slot stored")
    assert (toy / "slot.txt").read_text() == "12"
    assert ui.dialogs.shown[0][:2] == ("askokcancel", "Confirm operation")
