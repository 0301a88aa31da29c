"""Fetch mode end to end: the program against a local HTTPS stand-in for the website.

The website's host names resolve to the local server only inside the fetcher's process, and
the server's self-signed certificate is the only one that process trusts.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import pytest

from tuftwillow import __version__

from fetch_brand_support import (  # noqa: F401 (fixtures)
    Reply, Site, certificate, fonts, large_png, load_fetcher, make_ico, make_png, padded_ico, run_fetcher, site, tree,
)

fetch_brand = load_fetcher()

ROOT = "https://tuftwillow.com/"
ICO = make_ico(make_png())
PNG = make_png(32, 32)
CONVENTIONAL = ["favicon.ico", "favicon.png", "apple-touch-icon.png", "favicon.svg"]
NOT_FOUND = "HTTP Error 404: Not Found"
NOT_OFFICIAL = "Not an official TuftWillow HTTPS URL"
OFF_SITE = "Unexpected redirect outside TuftWillow"


def unavailable(address: str, error: str) -> str:
    return f"Icon unavailable ({address}): {error}"


def prepared(source: str) -> str:
    return f"TuftWillow icon prepared from {source}"


def source_json(source: str) -> bytes:
    return b'{\n  "source": "' + source.encode() + b'"\n}'


def conventional_missing(upto: int = 4) -> list[str]:
    return [unavailable(ROOT + name, NOT_FOUND) for name in CONVENTIONAL[:upto]]


HOMEPAGE = b"""<!doctype html><html><head><title>TuftWillow \xff</title>
<link rel="stylesheet" href="/style.css">
<link rel="shortcut icon" href="../favicon.ico">
<link rel="fluid-icon" href="/fluid.png">
<link rel="icon" href="">
<link rel="icon" href="http://tuftwillow.com/plain.png">
<link rel="icon" href="https://elsewhere.example/x.png">
<link rel="icon" href="data:image/png;base64,AAAA">
<link rel="apple-touch-icon" href="missing.png">
<link rel="icon" href="/en/missing.png" />
</head><body><link rel="mask-icon" href="/img/logo.png"><link rel="icon" href="/img/later.png"></body></html>
"""


@dataclass(frozen=True)
class Scenario:
    replies: dict[str, Reply]
    lines: list[str]
    requests: list[str]
    stored: dict[str, bytes] = field(default_factory=dict)
    code: int = 0


SCENARIOS = {
    "favicon.ico found first": Scenario(
        {"/favicon.ico": Reply(body=ICO), "/favicon.png": Reply(body=PNG)},
        [prepared(ROOT + "favicon.ico")],
        ["tuftwillow.com/favicon.ico"],
        {"source.json": source_json(ROOT + "favicon.ico"), "tuftwillow.ico": ICO},
    ),
    "favicon.png after a 404": Scenario(
        {"/favicon.png": Reply(body=PNG)},
        [*conventional_missing(1), prepared(ROOT + "favicon.png")],
        ["tuftwillow.com/favicon.ico", "tuftwillow.com/favicon.png"],
        {"source.json": source_json(ROOT + "favicon.png"),
         "tuftwillow.ico": fetch_brand.png_to_ico(PNG), "tuftwillow.png": PNG},
    ),
    "redirect within the site records the final address": Scenario(
        {"/favicon.ico": Reply(301, location="https://www.tuftwillow.com/static/brand.ico"),
         "/static/brand.ico": Reply(body=ICO)},
        [prepared("https://www.tuftwillow.com/static/brand.ico")],
        ["tuftwillow.com/favicon.ico", "www.tuftwillow.com/static/brand.ico"],
        {"source.json": source_json("https://www.tuftwillow.com/static/brand.ico"), "tuftwillow.ico": ICO},
    ),
    "redirect to another host refused": Scenario(
        {"/favicon.ico": Reply(302, location="https://elsewhere.example/brand.ico"),
         "/brand.ico": Reply(body=ICO), "/favicon.png": Reply(body=PNG)},
        [unavailable(ROOT + "favicon.ico", OFF_SITE), prepared(ROOT + "favicon.png")],
        ["tuftwillow.com/favicon.ico", "elsewhere.example/brand.ico", "tuftwillow.com/favicon.png"],
        {"source.json": source_json(ROOT + "favicon.png"),
         "tuftwillow.ico": fetch_brand.png_to_ico(PNG), "tuftwillow.png": PNG},
    ),
    "exactly 8 MiB accepted": Scenario(
        {"/favicon.ico": Reply(body=padded_ico(8 * 1024 * 1024))},
        [prepared(ROOT + "favicon.ico")],
        ["tuftwillow.com/favicon.ico"],
        {"source.json": source_json(ROOT + "favicon.ico"), "tuftwillow.ico": padded_ico(8 * 1024 * 1024)},
    ),
    "one byte over 8 MiB refused": Scenario(
        {"/favicon.ico": Reply(body=padded_ico(8 * 1024 * 1024 + 1)), "/favicon.png": Reply(body=PNG)},
        [unavailable(ROOT + "favicon.ico", "Asset exceeds size limit"), prepared(ROOT + "favicon.png")],
        ["tuftwillow.com/favicon.ico", "tuftwillow.com/favicon.png"],
        {"source.json": source_json(ROOT + "favicon.png"),
         "tuftwillow.ico": fetch_brand.png_to_ico(PNG), "tuftwillow.png": PNG},
    ),
    "a downloaded picture over 4096 pixels a side refused": Scenario(
        {"/favicon.ico": Reply(body=large_png(4097, 64)), "/favicon.png": Reply(body=PNG)},
        [unavailable(ROOT + "favicon.ico", "Picture of 4097 x 64 pixels exceeds 4096 x 4096"),
         prepared(ROOT + "favicon.png")],
        ["tuftwillow.com/favicon.ico", "tuftwillow.com/favicon.png"],
        {"source.json": source_json(ROOT + "favicon.png"),
         "tuftwillow.ico": fetch_brand.png_to_ico(PNG), "tuftwillow.png": PNG},
    ),
    "homepage links resolved and deduplicated": Scenario(
        {"/": Reply(302, location="/en/"), "/en/": Reply(body=HOMEPAGE),
         "/img/logo.png": Reply(body=PNG), "/img/later.png": Reply(body=PNG)},
        [
            *conventional_missing(),
            unavailable("http://tuftwillow.com/plain.png", NOT_OFFICIAL),
            unavailable("https://elsewhere.example/x.png", NOT_OFFICIAL),
            unavailable("data:image/png;base64,AAAA", NOT_OFFICIAL),
            unavailable(ROOT + "en/missing.png", NOT_FOUND),
            prepared(ROOT + "img/logo.png"),
        ],
        [*("tuftwillow.com/" + name for name in CONVENTIONAL),
         "tuftwillow.com/", "tuftwillow.com/en/", "tuftwillow.com/en/missing.png", "tuftwillow.com/img/logo.png"],
        {"source.json": source_json(ROOT + "img/logo.png"),
         "tuftwillow.ico": fetch_brand.png_to_ico(PNG), "tuftwillow.png": PNG},
    ),
    "nothing works": Scenario(
        {},
        [*conventional_missing(), f"Homepage unavailable: {NOT_FOUND}"],
        [*("tuftwillow.com/" + name for name in CONVENTIONAL), "tuftwillow.com/"],
        code=1,
    ),
    "homepage redirected off the site": Scenario(
        {"/": Reply(302, location="https://elsewhere.example/home"), "/home": Reply(body=HOMEPAGE),
         "/favicon.svg": Reply(body=b'<svg xmlns="http://www.w3.org/2000/svg" width="0" height="9"/>')},
        [*conventional_missing(3), unavailable(ROOT + "favicon.svg", "Invalid SVG"),
         f"Homepage unavailable: {OFF_SITE}"],
        [*("tuftwillow.com/" + name for name in CONVENTIONAL), "tuftwillow.com/", "elsewhere.example/home"],
        code=1,
    ),
}


def stored(assets: Path) -> dict[str, bytes]:
    if not assets.exists():
        return {}
    return {path.name: path.read_bytes() for path in sorted(assets.iterdir())}


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_fetch_mode(
    site: Site, tree: Path, certificate: tuple[Path, Path], fonts: Path, scenario: Scenario,
) -> None:
    site.replies.update(scenario.replies)
    run = run_fetcher(tree, port=site.port, trusted=certificate[0], fonts=fonts)
    assert run.stdout.splitlines() == scenario.lines
    assert run.returncode == scenario.code
    assert run.stderr == ("" if scenario.code == 0 else fetch_brand.FAILURE + "\n")
    assert site.paths() == scenario.requests
    assert {agent for _host, _path, agent in site.requests} == {f"TuftWillowFlasher/{__version__}"}
    assert stored(tree) == scenario.stored


@pytest.mark.parametrize(
    "blocked, error",
    [
        (("PIL", "svglib"), "No module named 'PIL'"),
        (("svglib",), "No module named 'svglib'"),
        ((), None),
    ],
    ids=["no image library", "no svg renderer", "both installed"],
)
def test_svg_only_site_needs_both_libraries(
    site: Site, tree: Path, certificate: tuple[Path, Path], fonts: Path,
    blocked: tuple[str, ...], error: str | None,
) -> None:
    site.replies["/favicon.svg"] = Reply(
        body=b'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><circle cx="4" cy="4" r="4"/></svg>'
    )
    run = run_fetcher(tree, port=site.port, trusted=certificate[0], fonts=fonts, blocked=blocked)
    last = unavailable(ROOT + "favicon.svg", error) if error else prepared(ROOT + "favicon.svg")
    assert run.stdout.splitlines()[3] == last
    assert run.returncode == (1 if error else 0)
    names = {"source.json", "tuftwillow.ico", "tuftwillow.png"} if error is None else set()
    assert set(stored(tree)) == names


def test_untrusted_certificate_is_refused(site: Site, tree: Path) -> None:
    site.replies["/favicon.ico"] = Reply(body=ICO)
    run = run_fetcher(tree, port=site.port)
    lines = run.stdout.splitlines()
    assert len(lines) == 5 and all("CERTIFICATE_VERIFY_FAILED" in line for line in lines)
    assert (run.returncode, stored(tree)) == (1, {})


def test_two_arguments_mean_fetch_mode(
    site: Site, tree: Path, certificate: tuple[Path, Path], tmp_path: Path,
) -> None:
    site.replies["/favicon.ico"] = Reply(body=ICO)
    supplied = tmp_path / "own.png"
    supplied.write_bytes(PNG)
    run = run_fetcher(tree, str(supplied), str(supplied), port=site.port, trusted=certificate[0])
    assert (run.returncode, run.stdout) == (0, prepared(ROOT + "favicon.ico") + "\n")
    assert stored(tree)["tuftwillow.ico"] == ICO


# Deadlines of the test runs in seconds: per address, and for the whole search.
ATTEMPT, WHOLE = 1.0, 2.5
SLOW = padded_ico(1000)  # a byte every 0.2 s: 200 s in all


@pytest.mark.parametrize(
    "replies, lines, requests, code",
    [
        pytest.param(
            {"/favicon.ico": Reply(body=SLOW, drip=0.2), "/favicon.png": Reply(body=PNG)},
            [unavailable(ROOT + "favicon.ico", "Download exceeded 1 s"), prepared(ROOT + "favicon.png")],
            ["favicon.ico", "favicon.png"], 0, id="body drips",
        ),
        pytest.param(
            {"/favicon.ico": Reply(body=SLOW, drip=0.2, drip_headers=True), "/favicon.png": Reply(body=PNG)},
            [unavailable(ROOT + "favicon.ico", "Download exceeded 1 s"), prepared(ROOT + "favicon.png")],
            ["favicon.ico", "favicon.png"], 0, id="headers drip",
        ),
        pytest.param(
            {f"/{name}": Reply(body=SLOW, drip=0.2) for name in ["", *CONVENTIONAL]},
            [unavailable(ROOT + "favicon.ico", "Download exceeded 1 s"),
             unavailable(ROOT + "favicon.png", "Download exceeded 1 s"),
             unavailable(ROOT + "apple-touch-icon.png", "Icon search exceeded 2.5 s"),
             unavailable(ROOT + "favicon.svg", "Icon search exceeded 2.5 s"),
             "Homepage unavailable: Icon search exceeded 2.5 s"],
            ["favicon.ico", "favicon.png", "apple-touch-icon.png"], 1, id="every address drips",
        ),
    ],
)
def test_dripping_site_is_given_up_at_the_deadlines(
    site: Site, tree: Path, certificate: tuple[Path, Path],
    replies: dict[str, Reply], lines: list[str], requests: list[str], code: int,
) -> None:
    site.replies.update(replies)
    run = run_fetcher(tree, port=site.port, trusted=certificate[0], deadlines=(ATTEMPT, WHOLE))
    assert run.stdout.splitlines() == lines
    assert run.returncode == code, run.stderr
    assert site.paths() == ["tuftwillow.com/" + path for path in requests]
