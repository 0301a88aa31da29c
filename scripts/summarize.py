#!/usr/bin/python3
"""Sum up the suites' JUnit reports into one closing line; exit 1 on any failure."""
from __future__ import annotations

import os
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def count(report: Path) -> tuple[int, int, int]:
    passed = failed = skipped = 0
    for case in ET.parse(report).iter("testcase"):
        kinds = {child.tag for child in case}
        if kinds & {"failure", "error"} or case.get("status") == "fail":
            failed += 1
        elif "skipped" in kinds or case.get("status") in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def main(table: Path) -> int:
    strict = os.environ.get("CI", "").lower() == "true"
    totals = [0, 0, 0]
    broken = 0
    notes = []
    for line in table.read_text().splitlines():
        name, report, state, note, code = line.split("\t")
        if state == "skipped":
            print(f"{name}: {note}")
            notes.append(f"{name} {note}")
            continue
        if state == "missing" or not Path(report).is_file():
            reason = note or "produced no report"
            print(f"{name}: cannot run: {reason}" + ("" if strict else " (not counted outside CI)"))
            if strict or name in ("build", "CTest labels"):
                broken += 1
            continue
        figures = count(Path(report))
        if sum(figures) == 0:
            print(f"{name}: ran no test")
            broken += 1
            continue
        print(f"{name}: {figures[0]} passed, {figures[1]} failed, {figures[2]} skipped")
        if code != "0" and figures[1] == 0:
            print(f"{name}: the runner exited with {code} although no test failed")
            broken += 1
        totals = [a + b for a, b in zip(totals, figures)]
    failed = totals[1] + broken
    tail = "".join(f"; {n}" for n in notes)
    print(f"summary: {totals[0]} passed, {failed} failed, {totals[2]} skipped{tail}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))
