"""Tool and board output as a terminal would show it, and the progress it reports.

`Terminal` turns text as written (in any chunking) into updates of a line-oriented view:
CR LF is one line end, a lone CR makes the next text replace the current line, ANSI escape
sequences are dropped and other control characters except TAB are hidden. `Transcript`
keeps only finished lines in their last state, for a log file. `percent` reads how far a
tool says it has got.
"""
from __future__ import annotations

import re
from collections.abc import Iterable
from dataclasses import dataclass

from tuftwillow.controls import ESCAPE, HIDDEN, plain

# A line that grows without a line end is broken here, so one endless line cannot take
# unbounded memory in the view or in the terminal's own state.
LINE_LIMIT = 16384
# An escape sequence that stays open longer than this is not one: it is dropped as text.
ESCAPE_LIMIT = 256
# A string sequence (OSC, DCS, SOS, PM, APC: a title, a clipboard payload) may be long; it is
# hidden up to its end without being kept, unless it runs on past this many characters.
STRING_LIMIT = 1 << 20

# What tool output loses.
_INVISIBLE = re.compile(f"{ESCAPE}|{HIDDEN}")
# The start of an escape sequence that the next chunk may finish.
_OPEN_ESCAPE = re.compile(r"(?:\x1b(?:\[[\x30-\x3f]*[\x20-\x2f]*|[\]PX^_][^\x07\x1b]*\x1b?"
                          r"|[\x20-\x2f]*)?|\x9b[\x30-\x3f]*[\x20-\x2f]*)\Z")
# Both only start where a run of CRs or a line starts: a search that restarted at every CR
# of a long run would take time quadratic in its length.
_LINE_END = re.compile(r"(?<!\r)\r+\n")
_REDRAWN = re.compile(r"^[^\n]*\r", re.MULTILINE)
# What ends a string sequence: BEL, ST, or any other ESC (which starts a sequence of its own).
_STRING_END = re.compile(r"\x07|\x1b\\?")
_STRING_START = "]PX^_"


@dataclass(frozen=True)
class Update:
    """One step of a view: when `erase`, the current line is emptied first; then `text` is
    appended ("\\n" ends a line). `before` is what the current line held when `text` goes on
    from it (empty after an erase); `replaced` is the open line's last state that a CR
    replaced within this step."""

    erase: bool
    text: str
    before: str = ""
    replaced: str = ""

    def lines(self) -> list[str]:
        """The line states this step showed, in order; the last one is the open line."""
        lines = (self.before + self.text).split("\n")
        if self.replaced:
            lines.insert(-1, self.replaced)
        return lines


class Terminal:
    """Incremental: feed text as it comes, in chunks split anywhere."""

    def __init__(self) -> None:
        self.line = ""  # the current, unfinished line as shown
        self._carry = ""  # a CR or an escape sequence that the next chunk decides
        self._string = -1  # characters of an open string sequence so far; -1: none is open

    def feed(self, text: str) -> Update:
        text = self._carry + text
        self._carry = ""
        if self._string >= 0:
            text = self._string_rest(text)
        if not plain(text):
            text = self._clean(text)
        if text.endswith("\r"):
            self._carry = "\r" + self._carry
            text = text.rstrip("\r")
        erase = False
        replaced = ""
        if "\r" in text:
            text = _LINE_END.sub("\n", text)
            end = text.find("\n")
            erase = text.rfind("\r", 0, end if end >= 0 else len(text)) >= 0
            states = text[text.rfind("\n") + 1:].split("\r")
            if len(states) > 1:
                replaced = states[-2] if len(states) > 2 or end >= 0 else self.line + states[0]
            text = _REDRAWN.sub("", text)
        before = "" if erase else self.line
        end = text.rfind("\n")
        self.line = text[end + 1:] if end >= 0 else before + text
        # A line that ends within this text may be as long as the open one (one read holds
        # a whole long line): the lines before the last line end are measured only when
        # together they could be.
        if len(self.line) > LINE_LIMIT or (
                len(before) + end > LINE_LIMIT
                and max(map(len, (before + text[:end]).split("\n"))) > LINE_LIMIT):
            text = self._broken(text, len(before))
        return Update(erase, text, before, replaced)

    def _broken(self, text: str, shown: int) -> str:
        """`text` with each line broken every LINE_LIMIT characters, its first line going on
        after `shown` characters already on it; what is left after the last break stays
        open."""
        lines = text.split("\n")
        for number, line in enumerate(lines):
            first = LINE_LIMIT - (shown if number == 0 else 0)  # what still fits on it
            if len(line) > first:
                lines[number] = "\n".join([line[:first]] + [
                    line[at:at + LINE_LIMIT] for at in range(first, len(line), LINE_LIMIT)])
        text = "\n".join(lines)
        self.line = text[text.rfind("\n") + 1:]
        return text

    def own_line(self, text: str) -> str:
        """What to feed for `text` to stand on a line of its own: the open line, if there is
        one, is ended first."""
        return ("\n" if self.line else "") + text + "\n"

    def _clean(self, text: str) -> str:
        """Drop what is not shown; keep back an unfinished escape sequence."""
        tail = _OPEN_ESCAPE.search(text)
        if tail is not None and tail.start() < len(text):
            opened = text[tail.start():]
            if len(opened) < ESCAPE_LIMIT:
                self._carry = opened
            elif opened[1:2] in tuple(_STRING_START):
                self._string = len(opened)  # hidden up to its end in the chunks to come
            text = text[:tail.start()]
        return _INVISIBLE.sub("", text)

    def _string_rest(self, text: str) -> str:
        """The text after the end of the open string sequence; "" while it stays open."""
        end = _STRING_END.search(text)
        if end is not None and end.group() == "\x1b" and end.end() == len(text):
            self._carry = "\x1b"  # ST or the start of another sequence: the next chunk says
            return ""
        if end is None:
            self._string += len(text)
            if self._string > STRING_LIMIT:  # no sequence after all: text shows again
                self._string = -1
                return text
            return ""
        self._string = -1
        return text[end.start() if end.group() == "\x1b" else end.end():]


class Transcript:
    """Finished lines of a terminal, each once in its final state, for a log file."""

    def __init__(self) -> None:
        self.terminal = Terminal()

    def feed(self, text: str) -> str:
        """The lines that `text` finished, each followed by "\\n"; may be empty."""
        update = self.terminal.feed(text)
        if "\n" not in update.text:
            return ""
        done = update.before + update.text
        return done[:done.rfind("\n") + 1]

    def line(self, text: str) -> str:
        """A whole line of its own (a command line, a notice), after any open line."""
        return self.feed(self.terminal.own_line(text))

    def at_line_start(self) -> bool:
        return not self.terminal.line

    def close(self) -> str:
        """The open line, ended, if there is one."""
        return self.feed("\n") if not self.at_line_start() else ""


# --- progress ------------------------------------------------------------------------

# The number directly before "%" ("45.2%", "[ 45%]", esptool 4's "(45 %)").
_PERCENT = re.compile(r"(?<![\d.])(\d{1,3}(?:\.\d+)?) ?%")
# Ninja and CMake's Ninja builds: "[12/40] Building C object ...".
_STEPS = re.compile(r"^\s*\[(\d+)/(\d+)\]")
# Size reports carry a percentage of memory used, not of work done.
_NOT_PROGRESS = re.compile(r"\(used \d+ bytes from \d+ bytes\)"
                           r"|\bof (?:program storage space|dynamic memory)\b")


def percent(line: str) -> float | None:
    """How far the tool says it has got on this line, 0 to 100, or None."""
    steps = _STEPS.match(line)
    if steps is not None:
        done, total = int(steps.group(1)), int(steps.group(2))
        return 100 * done / total if 0 < total and done <= total else None
    if "%" not in line or _NOT_PROGRESS.search(line) is not None:
        return None
    found = None
    for match in _PERCENT.finditer(line):
        value = float(match.group(1))
        if value <= 100:
            found = value
    return found


def latest_percent(lines: Iterable[str]) -> float | None:
    """The progress of the newest line that reports one (lines in the order written)."""
    for line in reversed(list(lines)):
        value = percent(line)
        if value is not None:
            return value
    return None
