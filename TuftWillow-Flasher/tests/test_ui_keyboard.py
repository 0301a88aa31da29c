"""The window from the keyboard, and the colours that keep to the palette: keys are sent
as Tk events to the focused control, as the keyboard would."""

from __future__ import annotations

import tkinter as tk
from tkinter import ttk

import pytest

from tuftwillow.devices import Device
from tuftwillow.ui import ACCENT, FG, FIELD, GOLD, SIDE, discovery
from tuftwillow.ui.pages import PAGES
from tuftwillow.ui.widgets import put

from ui_support import Ui, ui  # noqa: F401


def press(ui: Ui, widget: tk.Misc, key: str) -> None:
    widget.focus_force()
    ui.app.update()
    widget.event_generate(key)
    ui.pressed()


def shown(ui: Ui) -> list[str]:
    return [name for name, page in ui.app.pages.items() if page.winfo_ismapped()]


def test_ctrl_number_switches_pages_in_navigation_order(ui: Ui):
    for number, name in reversed(list(enumerate((e.title for e in PAGES), start=1))):
        press(ui, ui.app.pages["Flash"].src_entry, f"<Control-Key-{number}>")
        assert shown(ui) == [name]


def tabbed(ui: Ui, presses: int) -> list[tk.Misc]:
    """The controls Tab reaches, from the last navigation button on."""
    app = ui.app
    press(ui, app.navbuttons["Settings"], "<Tab>")
    reached = []
    for _ in range(presses):
        widget = app.focus_get()
        reached.append(widget)
        widget.event_generate("<Tab>")
        app.update()
    return reached


def test_tab_reaches_the_navigation_buttons_then_the_page(ui: Ui):
    app = ui.app
    reached = tabbed(ui, 40)
    assert set(app.navbuttons.values()) <= set(reached)
    assert {app.pages["Flash"].src_entry, app.pages["Flash"].ports, app.pages["Flash"].mode, app.pages["Flash"].go} <= set(reached)
    # Nothing on a hidden page takes the focus.
    assert all(str(w).startswith((str(app.nav), str(app.pages["Flash"]))) for w in reached)


@pytest.mark.parametrize("key", ["<Return>", "<space>"])
def test_enter_and_space_press_the_focused_button(ui: Ui, key):
    app = ui.app
    press(ui, app.navbuttons["History"], key)
    assert shown(ui) == ["History"]
    app.show("Devices")
    ui.scanned([])
    select = next(w for w in widgets(app.pages["Devices"])
                  if isinstance(w, ttk.Button) and w.cget("text") == "Select for flashing")
    app.pages["Devices"].dev_tree.insert("", "end", iid="x", values=("/dev/ttyACM0",))
    app.pages["Devices"].dev_tree.selection_set("x")
    calls = []
    select.configure(command=lambda: calls.append("pressed"))
    press(ui, select, key)
    assert calls == ["pressed"]


@pytest.mark.parametrize("key, page, calls", [
    ("<Control-o>", "Flash", ["askopenfilename"]),
    ("<Control-o>", "Devices", []),
])
def test_ctrl_o_is_file_on_the_flash_page_only(ui: Ui, key, page, calls):
    ui.app.show(page)
    press(ui, ui.app, key)
    assert [name for name, _title in ui.dialogs.asked] == calls


@pytest.mark.parametrize("page, scans", [("Flash", 1), ("Devices", 1), ("History", 0),
                                         ("Serial Monitor", 0)])
def test_f5_refreshes_the_ports_on_flash_and_devices(ui: Ui, monkeypatch, page, scans):
    monkeypatch.setattr(discovery, "SCAN_INTERVAL_MS", 60_000)  # only F5 may scan now
    ui.pump(0.2)
    calls = []
    monkeypatch.setattr(ui.app.discovery, "scan", lambda: calls.append("scan"))
    ui.app.show(page)
    press(ui, ui.app, "<F5>")
    assert len(calls) == scans


def open_log_viewer(ui: Ui, tmp_path) -> tk.Toplevel:
    """The History log viewer on a job's log."""
    log = tmp_path / "job.log"
    log.write_text("$ esptool\n", encoding="utf-8")
    ui.store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, str(log))
    app = ui.app
    app.show("History")
    ui.until(lambda: not app.pages["History"].reading_history)
    app.pages["History"].hist.selection_set(app.pages["History"].hist.get_children()[0])
    app.pages["History"].view_history()
    [viewer] = [w for w in app.winfo_children() if isinstance(w, tk.Toplevel)]
    return viewer


def test_escape_closes_the_history_log_viewer(ui: Ui, tmp_path):
    app = ui.app
    viewer = open_log_viewer(ui, tmp_path)
    app.update()
    press(ui, app.focus_get() or viewer, "<Escape>")
    assert not viewer.winfo_exists()


def double_click(widget: tk.Misc, x: int, y: int) -> None:
    for _ in range(2):
        widget.event_generate("<ButtonPress-1>", x=x, y=y)
        widget.event_generate("<ButtonRelease-1>", x=x, y=y)


@pytest.mark.parametrize("opening", ["<Return>", "double-click"])
def test_enter_or_double_click_on_a_history_row_opens_its_log(ui: Ui, tmp_path, opening):
    log = tmp_path / "job.log"
    log.write_bytes(b"$ esptool\r\nWriting  50%\rWriting 100%\r\n")
    ui.store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, str(log))
    app = ui.app
    app.show("History")
    ui.until(lambda: not app.pages["History"].reading_history)
    row = app.pages["History"].hist.get_children()[0]
    app.pages["History"].hist.selection_set(row)
    app.pages["History"].hist.focus(row)
    app.update()
    if opening == "<Return>":
        press(ui, app.pages["History"].hist, opening)
    else:
        x, y, width, height = app.pages["History"].hist.bbox(row)
        double_click(app.pages["History"].hist, x + width // 2, y + height // 2)
        ui.until(lambda: any(isinstance(w, tk.Toplevel) for w in app.winfo_children()))
    ui.until(lambda: not app.pages["History"].reading_logs)  # read on a worker
    [viewer] = [w for w in app.winfo_children() if isinstance(w, tk.Toplevel)]
    [view] = [w for w in viewer.winfo_children()[0].winfo_children() if isinstance(w, tk.Text)]
    assert view.get("1.0", "end-1c") == "$ esptool\nWriting 100%\n\nVerified"


def test_double_click_on_the_headings_opens_nothing(ui: Ui, tmp_path):
    ui.store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, str(tmp_path / "a.log"))
    app = ui.app
    app.show("History")
    ui.until(lambda: not app.pages["History"].reading_history)
    app.pages["History"].hist.selection_set(app.pages["History"].hist.get_children()[0])
    app.update()
    double_click(app.pages["History"].hist, 20, 5)
    ui.pump(0.1)
    assert not [w for w in app.winfo_children() if isinstance(w, tk.Toplevel)]


def test_escape_cancels_a_message_box(ui: Ui):
    app = ui.app
    tries = iter(range(100))

    def escape() -> None:
        focus = str(app.tk.call("focus"))
        if focus.startswith(".__tk__messagebox"):
            app.tk.call("event", "generate", focus, "<Escape>")
        elif next(tries, None) is None:
            app.tk.call("set", "::tk::Priv(button)", "never shown")  # ends the wait
        else:
            app.after(50, escape)

    app.after(100, escape)
    answer = app.tk.call("tk_messageBox", "-parent", app, "-type", "okcancel",
                         "-title", "Confirm operation", "-message", "Go on?")
    assert str(answer) == "cancel"


def test_focus_marks_are_gold(ui: Ui):
    app = ui.app
    style = app.style
    assert style.lookup("TButton", "focuscolor") == GOLD
    assert style.lookup("TCheckbutton", "focuscolor") == GOLD
    for name in ("TEntry", "TCombobox", "Treeview"):
        assert style.lookup(name, "bordercolor", ["focus"]) == GOLD, name
    for button in app.navbuttons.values():
        assert button.cget("highlightcolor") == GOLD
        assert button.winfo_pixels(button.cget("highlightthickness")) >= 2
    assert app.pages["Flash"].log.cget("highlightcolor") == GOLD


def test_colours_keep_to_the_palette(ui: Ui):
    app = ui.app
    for orient in ("Vertical", "Horizontal"):  # a bar with nothing to scroll is disabled
        assert app.style.lookup(f"{orient}.TScrollbar", "background", ["disabled"]) == FIELD
    listbox = f"{app.tk.call('ttk::combobox::PopdownWindow', app.pages['Flash'].mode)}.f.l"
    assert [str(app.tk.call(listbox, "cget", option))
            for option in ("-selectforeground", "-selectbackground")] == [FG, ACCENT]
    for name in ("Flash", "Devices"):
        app.show(name)
        colours = {n: (b.cget("bg"), b.cget("activebackground"))
                   for n, b in app.navbuttons.items()}
        assert colours.pop(name) == (ACCENT, ACCENT)  # the mouse over it changes nothing
        assert set(colours.values()) == {(SIDE, FIELD)}


def widgets(top: tk.Misc) -> list[tk.Misc]:
    found = [top]
    for child in top.winfo_children():
        found += widgets(child)
    return found


def test_selected_text_is_fg_on_accent_in_views_and_fields(ui: Ui, tmp_path):
    """Focused or not, as the drop-down lists show their selected item."""
    app = ui.app
    open_log_viewer(ui, tmp_path)  # the operation log is a view of its own window
    every = widgets(app)
    views = [w for w in every if isinstance(w, tk.Text)]
    assert {app.pages["Flash"].log, app.pages["Firmware Tools"].fw_output, app.pages["Serial Monitor"].serial_log} < set(views) and len(views) == 4
    for view in views:
        assert [view.cget(option) for option in (
            "selectforeground", "selectbackground", "inactiveselectbackground")] == [
            FG, ACCENT, ACCENT], view
    fields = {w.winfo_class() for w in every if isinstance(w, ttk.Entry)}
    assert fields == {"TEntry", "TCombobox"}
    for name in fields:
        for state in (["focus"], ["!focus"]):
            assert [app.style.lookup(name, option, state) for option in (
                "selectforeground", "selectbackground")] == [FG, ACCENT], (name, state)


READ_ONLY_VIEWS = [("Flash", "log"), ("Firmware Tools", "fw_output"),
                   ("Serial Monitor", "serial_log")]


def shown_view(ui: Ui, page: str, name: str) -> tk.Text:
    ui.app.show(page)
    return getattr(ui.app.pages[page], name)


@pytest.mark.parametrize("page, view", READ_ONLY_VIEWS)
def test_read_only_views_take_the_focus_by_tab_and_stay_read_only(ui: Ui, page, view):
    app = ui.app
    view = shown_view(ui, page, view)
    text = "".join(f"line {number}\n" for number in range(200))
    put(view, text, clear=True)
    assert view in tabbed(ui, 60)
    press(ui, view, "<Prior>")  # the keys scroll it
    assert view.yview()[1] < 1
    for key in ("<Key-x>", "<BackSpace>", "<Delete>", "<Return>", "<Control-h>"):
        press(ui, view, key)
    assert view.get("1.0", "end-1c") == text
    view.event_generate("<<SelectAll>>")
    view.event_generate("<<Copy>>")
    assert app.clipboard_get() == text + "\n"  # with the line end Tk keeps after the text
    # Both ways out: neither Tab nor Shift+Tab stays in the view.
    for key in ("<Tab>", "<Shift-Tab>"):
        press(ui, view, key)
        assert app.focus_get() not in (view, None), key


@pytest.mark.parametrize("page, view", READ_ONLY_VIEWS)
def test_a_view_with_nothing_to_scroll_shows_an_empty_trough(ui: Ui, page, view):
    app = ui.app
    view = shown_view(ui, page, view)
    [bar] = [w for w in view.master.winfo_children() if isinstance(w, ttk.Scrollbar)]

    def elements() -> set[str]:
        """What lies under the bar's middle line, from end to end."""
        app.update()
        middle = bar.winfo_width() // 2
        return {str(bar.identify(middle, y)).rsplit(".", 1)[-1]
                for y in range(0, bar.winfo_height(), 3)} - {""}

    widths = set()
    for text, seen in (("", {"uparrow", "trough", "downarrow"}),
                       ("".join(f"line {n}\n" for n in range(200)),
                        {"uparrow", "thumb", "trough", "downarrow"}),
                       ("", {"uparrow", "trough", "downarrow"})):
        put(view, text, clear=True)
        assert elements() == seen, text[:10]
        widths.add(bar.winfo_width())
    assert len(widths) == 1  # the view keeps its width


def many_rows(ui: Ui, page: str) -> None:
    if page == "Devices":
        ui.scanned([Device(f"/dev/ttyS{number}", f"ttyS{number}") for number in range(20)])
    elif page == "History":
        for number in range(20):
            ui.store.add(f"/fw/{number}.bin", "esp32", "Espressif BIN", "Verified", 1.0, "a.log")


@pytest.mark.parametrize("page, tree", [("Devices", "dev_tree"), ("Toolchains", "tooltree"),
                                        ("History", "hist")])
def test_tables_scroll_by_their_bars_and_by_left_and_right(ui: Ui, page, tree):
    app = ui.app
    many_rows(ui, page)
    app.geometry("{}x{}".format(*app.wm_minsize()))
    app.show(page)
    ui.until(lambda: not app.pages["History"].reading_history)
    tree = getattr(app.pages[page], tree)

    def bars() -> set[str]:
        app.update()
        return {str(bar.cget("orient")) for bar in tree.master.winfo_children()
                if isinstance(bar, ttk.Scrollbar) and bar.winfo_ismapped()}

    assert bars() == {"horizontal", "vertical"}
    for key, end in (("<Right>", 1.0), ("<Left>", 0.0)):
        for _ in range(60):
            press(ui, tree, key)
            if end in tree.xview():
                break
        assert end in tree.xview(), key
    app.geometry("2400x1600")  # room for every column and row: the bars go
    assert bars() == set()
