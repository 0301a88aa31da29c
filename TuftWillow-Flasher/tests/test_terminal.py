"""Terminal rendering of tool output, the job-log transcript and progress parsing."""
import codecs

import pytest

from terminal_support import SCREENS
from tuftwillow.terminal import LINE_LIMIT, Terminal, Transcript, latest_percent, percent


def render(chunks: list[bytes]) -> str:
    """Apply a terminal's updates to a plain string, as a view applies them."""
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    terminal = Terminal()
    shown = ""
    for chunk in chunks:
        update = terminal.feed(decoder.decode(chunk))
        if update.erase:
            shown = shown[:shown.rfind("\n") + 1]
        shown += update.text
        assert shown[shown.rfind("\n") + 1:] == terminal.line
    return shown


@pytest.mark.parametrize(("chunks", "shown"), SCREENS)
def test_view_text(chunks, shown):
    assert render(chunks) == shown


def test_every_split_of_a_redrawn_coloured_line_gives_the_same_view():
    data = b"\x1b[1mWriting\x1b[0m at 0x1000  50.0%\r\x1b[KWriting at 0x2000 100.0%\r\nok\r\n"
    for cut in range(len(data) + 1):
        assert render([data[:cut], data[cut:]]) == "Writing at 0x2000 100.0%\nok\n", cut


@pytest.mark.parametrize("chunks", [
    [b"x" * 1000] * (3 * LINE_LIMIT // 1000),
    [b"ab", b"x" * (3 * LINE_LIMIT + LINE_LIMIT // 2)],  # one read much longer than a line
    [b"done\n" + b"y" * (2 * LINE_LIMIT), b"z" * LINE_LIMIT, b"\n"],
    [b"x" * (2 * LINE_LIMIT + 5) + b"\n"],  # a long line that ends in the same read
    [b"x" * 10000, b"y" * 10000 + b"\nok\n"],  # ends in a read that makes it too long
    [b"a\n" + b"x" * (LINE_LIMIT + 1) + b"\nb\n" + b"y" * (LINE_LIMIT + 2) + b"\nc"],
])
def test_endless_line_is_broken_at_the_limit(chunks):
    terminal = Terminal()
    for chunk in chunks:
        terminal.feed(chunk.decode())
        assert len(terminal.line) <= LINE_LIMIT
    shown = render(chunks)
    assert shown.replace("\n", "") == b"".join(chunks).decode().replace("\n", "")
    assert max(map(len, shown.split("\n"))) == LINE_LIMIT


def test_transcript_writes_each_line_once_in_its_final_state():
    transcript = Transcript()
    written = [transcript.line("esptool write-flash 0x10000 app.bin")]
    written += [transcript.feed(text) for text in
                ("Writing   0%\r", "Writing  50%", "\rWriting 100%\r", "\nWrote 9040 bytes",
                 "\x1b[0m")]
    written.append(transcript.line("Confirmed MCU: esp32c5"))  # starts a line of its own
    written.append(transcript.feed("tail without end"))
    written.append(transcript.close())
    assert "".join(written) == ("esptool write-flash 0x10000 app.bin\nWriting 100%\n"
                                "Wrote 9040 bytes\nConfirmed MCU: esp32c5\ntail without end\n")
    assert transcript.close() == ""


@pytest.mark.parametrize(("line", "value"), [
    ("Writing at 0x00010000 [====>     ]  45.2% 4096/9040 bytes...", 45.2),
    ("Writing at 0x00018000 [==============================] 100.0% 9040/9040 bytes...", 100),
    ("Reading at 0x00010000 [==>        ]  20.0% 4096/20480 bytes...", 20),
    ("Writing at 0x00010000... (45 %)", 45),
    ("Writing at 0x0001c000... (100 %)", 100),
    ("[12/40] Building C object CMakeFiles/app.dir/main.c.obj", 30),
    ("[40/40] Linking C executable app.elf", 100),
    ("[ 45%] Building C object CMakeFiles/hello.dir/main.c.o", 45),
    ("Writing | ################################################## | 100% 0.05s", 100),
    ("[==============================] 100% (64/64 pages)", 100),
    ("Uploading: [=====     ] 50%", 50),
    ("Loading into Flash: [===========                   ]  38%", 38),
    # sizes and other numbers are not progress
    ("RAM:   [=         ]   6.6% (used 21692 bytes from 327680 bytes)", None),
    ("Flash: [===       ]  25.4% (used 332345 bytes from 1310720 bytes)", None),
    ("Sketch uses 924 bytes (2%) of program storage space. Maximum is 32256 bytes.", None),
    ("Global variables use 9 bytes (0%) of dynamic memory, leaving 2039 bytes", None),
    ("Compressed 9040 bytes to 5000...", None),
    ("at 1000% speed", None),
    ("build [0/0]", None),
    ("", None),
])
def test_percent(line, value):
    assert percent(line) == (pytest.approx(value) if value is not None else None)


def test_latest_percent_comes_from_the_newest_line_that_has_one():
    assert latest_percent(["Writing 10%", "Writing 20%", "Hash of data verified."]) == 20
    assert latest_percent(["no progress here"]) is None


def test_progress_line_split_across_chunks_is_read_when_whole():
    terminal = Terminal()
    seen = []
    for text in ("Writing at 0x00010000 [==>  ]  4", "5.2% 4096/9040 bytes...\rWri",
                 "ting at 0x00011000 [====] 90", ".0% 8192/9040 bytes...\r"):
        seen.append(latest_percent(terminal.feed(text).lines()))
    assert seen == [None, 45.2, None, 90]  # None: no new reading, the bar stays
