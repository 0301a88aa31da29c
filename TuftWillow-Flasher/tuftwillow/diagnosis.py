"""The line of a tool's output that says why it failed, in the tool's own words.

A failed phase's result names the phase and the exit code; the maker acts on what the tool
said, so the last line that states an error goes with it.
"""
from __future__ import annotations

import re

from tuftwillow.terminal import Transcript

LINE_LIMIT = 200
ELLIPSIS = "\u2026"

# How each tool states an error, matched against a line with its surrounding spaces removed.
_STATES_ERROR = re.compile("|".join((
    # esptool: fatal errors and pyserial's, which it reports apart
    r"A fatal error occurred: ",
    r"A serial exception error occurred: ",
    # arduino-cli: "Error during build: …" (before 1.0), "Compilation error: …",
    # "Failed uploading: …"
    r"^Error during \w+",
    r"^Compilation error: ",
    r"^Failed uploading: ",
    # PlatformIO (and arduino-cli's own usage errors)
    r"^Error: ",
    # the serial port that an uploader under PlatformIO or arduino-cli could not open
    r"can't open device",
    # CMake: "CMake Error at CMakeLists.txt:3 (project):", "CMake Error: The source …"
    r"^CMake Error\b",
    # compilers that a build or compile phase ran: "main.c:3:1: error: …"
    r"^\S.*?:\d+(?::\d+)?: (?:fatal )?error: ",
    # avrdude 7.1 on: "avrdude error: …", with -v "avrdude stk500_recv() error: …"
    r"^avrdude(?: \S+\(\))? error: ",
    # avrdude 7.0 starts every line with "avrdude: "; its errors are known by their words
    r"^avrdude: .*(?:error|programmer is not responding|not in sync|Yikes!"
    r"|[Ee]xpected signature|initialization failed|can't open)",
    # picotool: "ERROR: …", and no board to talk to (which it says without the prefix)
    r"^ERROR: ",
    r"^(?:Despite the reboot attempt, )?[Nn]o accessible RP-series devices",
)))
# A summary that only repeats the exit status ("Error during build: exit status 1") names
# no cause: it is taken only when no other line states one.
_ONLY_STATUS = re.compile(r"(?:^|: )exit status -?\d+$")


def error_line(output: str) -> str:
    """The last line of the output that states an error, cut to LINE_LIMIT characters;
    "" when no line does. Lines are taken as a terminal showed them last (a redrawn
    progress line once, escape sequences left out)."""
    transcript = Transcript()
    lines = (transcript.feed(output) + transcript.close()).split("\n")
    summary = ""
    for line in reversed(lines):
        line = line.strip()
        if not line or not _STATES_ERROR.search(line):
            continue
        if not _ONLY_STATUS.search(line):
            return _cut(line)
        summary = summary or line
    return _cut(summary)


def _cut(line: str) -> str:
    return line if len(line) <= LINE_LIMIT else line[:LINE_LIMIT - 1] + ELLIPSIS
