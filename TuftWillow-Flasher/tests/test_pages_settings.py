"""Settings page: the data folder and how it is opened."""

from __future__ import annotations

import pytest

from pages_support import button, dialogs, host, store, wait_for, walk  # noqa: F401


@pytest.fixture
def app(host):
    return host("Settings")


def test_settings_page_shows_the_data_folder(app, store):
    texts = [w.cget("text") for w in walk(app.pages["Settings"]) if w.winfo_class() == "Label"]
    assert texts[-2:] == ["Data folder", str(store.root)]


def test_open_data_folder_starts_xdg_open_with_the_folder(app, store, tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    seen = tmp_path / "args.txt"
    fake = bin_dir / "xdg-open"
    fake.write_text(f'#!/bin/sh\nprintf "%s|" "$#" "$@" > "{seen}.tmp" && /bin/mv "{seen}.tmp" "{seen}"\n')
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir))
    button(app.pages["Settings"], "Open data folder").invoke()
    wait_for(seen.exists, lambda: None)
    assert seen.read_text() == f"1|{store.root}|"


def test_open_data_folder_failure_is_shown(app, dialogs, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "nothing-here"))
    app.pages["Settings"].open_data()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Open data folder") and "xdg-open" in message
