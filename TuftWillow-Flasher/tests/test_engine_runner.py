"""Runner: one command as a real child process."""
import os
import shutil
import subprocess
import threading
import time

import pytest

from engine_support import PY, Events, alive, wait_dead
from tuftwillow import processes
from tuftwillow.engine import Command, Runner
from tuftwillow.errors import Cancelled, ToolFailed, ToolTimedOut


def python(code: str, **options) -> Command:
    return Command(options.pop("phase", "Step"), (PY, "-c", code), **options)


def run(command: Command, events: Events | None = None) -> str:
    return Runner(events if events is not None else Events()).run(command)


STREAMED = """
import os, sys, time
print("first", flush=True)
deadline = time.monotonic() + 60
while not os.path.exists(sys.argv[1]) and time.monotonic() < deadline:
    time.sleep(0.01)
print("second" if os.path.exists(sys.argv[1]) else "the first line was not shown")
"""


def test_output_is_streamed_as_it_comes(tmp_path):
    shown = tmp_path / "shown"
    events = Events()

    def emit(kind, value):
        events(kind, value)
        if (kind, value) == ("log", "first\n"):
            shown.touch()  # the tool goes on only once its first line has been shown

    output = Runner(emit).run(Command("Greet", (PY, "-c", STREAMED, str(shown))))
    assert output == "first\nsecond\n"
    assert events.pairs[0] == ("phase", "Greet")
    assert events.pairs[1][0] == "log" and events.pairs[1][1].startswith(PY)
    assert events.pairs[1][1].endswith("\n")
    assert [value for kind, value, _ in events.items[2:]] == ["first\n", "second\n"]


@pytest.mark.parametrize(("code", "message"), [
    ("import sys; sys.exit(4)", "Build: tool exit code 4"),
    ("import sys; print('boom'); sys.exit(255)", "Build: tool exit code 255"),
    ("import os, signal; os.kill(os.getpid(), signal.SIGTERM)", "Build: tool exit code -15"),
])
def test_non_zero_status_fails_with_phase_and_code(code, message):
    with pytest.raises(ToolFailed) as failure:
        run(python(code, phase="Build"))
    assert str(failure.value) == message
    assert (failure.value.phase, failure.value.code) == ("Build", int(message.rsplit(" ", 1)[1]))


@pytest.fixture
def typed_input():
    """This process's standard input holds text, which a tool must never get to read."""
    reader, writer = os.pipe()
    os.write(writer, b"typed")
    os.close(writer)
    saved = os.dup(0)
    os.dup2(reader, 0)
    os.close(reader)
    yield
    os.dup2(saved, 0)
    os.close(saved)


def test_child_sees_its_folder_null_input_merged_errors_and_own_session(tmp_path, typed_input):
    code = ("import os, sys; sys.stderr.write('to-stderr\\n'); sys.stderr.flush(); "
            "print(os.getcwd(), repr(sys.stdin.read()), os.getsid(0) == os.getpid())")
    output = run(python(code, cwd=str(tmp_path)))
    assert "to-stderr" in output
    assert f"{tmp_path} '' True" in output
    assert os.getcwd() in run(python("import os; print(os.getcwd())"))


@pytest.mark.parametrize("name, reason", [("missing-tool", "No such file or directory"),
                                          ("no-program", "Permission denied"),
                                          ("nul\0tool", "the system refused it")])
def test_tool_that_cannot_start_fails_with_a_sentence(tmp_path, name, reason):
    (tmp_path / "no-program").write_text("")  # not executable
    program = str(tmp_path / name)
    with pytest.raises(ToolFailed) as failure:
        run(Command("Step", (program, "x")))
    assert str(failure.value) == f"Step: {program} could not be started ({reason})"


SPAWN = """
import os, signal, subprocess, sys, time
grandchild = subprocess.Popen([sys.executable, "-c",
    "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print('gc', flush=True); time.sleep(60)"])
open(sys.argv[1], "w").write(f"{os.getpid()} {grandchild.pid}")
print("spawned", flush=True)
time.sleep(float(sys.argv[2]))
"""


def spawn(pidfile, child_seconds: float, **options) -> Command:
    return Command("Compile", (PY, "-c", SPAWN, str(pidfile), str(child_seconds)), **options)


def read_pids(pidfile) -> list[int]:
    return [int(pid) for pid in pidfile.read_text().split()]


def test_timeout_stops_the_whole_tree(tmp_path):
    pidfile = tmp_path / "pids"
    started = time.monotonic()
    with pytest.raises(ToolTimedOut, match="^Operation timed out$"):
        run(spawn(pidfile, 60, timeout=1))
    assert time.monotonic() - started < 5
    assert wait_dead(read_pids(pidfile))


def test_cancel_stops_non_writing_command_and_its_tree_quickly(tmp_path):
    pidfile = tmp_path / "pids"
    events = Events()
    runner = Runner(events)
    requested = []

    def request():
        requested.append(time.monotonic())
        runner.cancel.set()

    events.hooks["Compile"] = lambda: threading.Timer(0.8, request).start()
    with pytest.raises(Cancelled, match="^Operation cancelled$"):
        runner.run(spawn(pidfile, 60))
    assert time.monotonic() - requested[0] < 0.5
    assert wait_dead(read_pids(pidfile))


def test_timeout_wins_over_cancel():
    runner = Runner(Events())
    threading.Timer(0.6, runner.cancel.set).start()
    with pytest.raises(ToolTimedOut, match="^Operation timed out$"):
        runner.run(python("import time; time.sleep(0.9)", timeout=0))


def test_writing_command_runs_to_its_end_despite_cancel(tmp_path):
    events = Events()
    runner = Runner(events)
    events.hooks["Step"] = runner.cancel.set  # requested as the command starts
    output = runner.run(python("import time; time.sleep(0.8); print('written')", writing=True))
    assert runner.cancel.is_set()
    assert "written" in output
    marker = tmp_path / "started"
    before = len(events.items)
    with pytest.raises(Cancelled, match="^Operation cancelled before next phase$"):
        runner.run(python(f"open({str(marker)!r}, 'w')", writing=True))
    assert len(events.items) == before
    assert not marker.exists()


def test_cancelled_runner_starts_and_emits_nothing(tmp_path):
    events = Events()
    runner = Runner(events)
    runner.cancel.set()
    marker = tmp_path / "started"
    with pytest.raises(Cancelled, match="^Operation cancelled before next phase$"):
        runner.run(python(f"open({str(marker)!r}, 'w')"))
    assert events.items == []
    assert not marker.exists()


def test_invalid_utf8_becomes_replacement_characters():
    events = Events()
    output = run(python("import sys; sys.stdout.buffer.write(b' ok \\xff\\xfe end \\r\\n\\n')"), events)
    assert output == " ok \ufffd\ufffd end \r\n\n"
    assert events.pairs[-1] == ("log", output)  # the event carries the text as written


def test_character_split_between_reads_decodes_whole():
    code = ("import os, time; os.write(1, b'x' * 4095 + b'\\xc3'); time.sleep(0.3); "
            "os.write(1, b'\\xa9 \\xe2\\x82'); time.sleep(0.3); os.write(1, b'\\xac\\n')")
    events = Events()
    output = run(python(code), events)
    assert output == "x" * 4095 + "\u00e9 \u20ac\n"
    assert events.log.endswith(output) and "\ufffd" not in events.log


@pytest.mark.parametrize(("written", "shown"), [
    ("b'no line end'", "no line end\nConfirmed MCU: esp32c5\n"),
    ("b'progress 45%\\r'", "progress 45%\r\nConfirmed MCU: esp32c5\n"),
    ("b'ended\\r\\n'", "ended\r\nConfirmed MCU: esp32c5\n"),
    ("b''", "Confirmed MCU: esp32c5\n"),
])
def test_whole_lines_stand_on_their_own_line(written, shown):
    events = Events()
    runner = Runner(events)
    runner.run(python(f"import os; os.write(1, {written})"))
    runner.line("Confirmed MCU: esp32c5")
    assert events.log.split("\n", 1)[1] == shown  # after the command line


def test_output_is_gathered_into_few_bounded_events():
    # one byte per write, as fast as the tool can, then a flood
    code = ("import os; [os.write(1, b'.') for _ in range(20000)]; "
            "os.write(1, b'y' * 1_000_000)")
    events = Events()
    output = run(python(code), events)
    texts = [value for kind, value, _ in events.items[2:]]
    assert "".join(texts) == output == "." * 20000 + "y" * 1_000_000
    assert max(map(len, texts)) <= 65536 + 4096
    assert len(texts) < 200


def test_large_output_keeps_only_its_tail():
    code = ("import sys; out = sys.stdout.buffer; out.write(b'HEAD\\n'); "
            "[out.write(b'%07d' % n + b'x' * 992 + b'\\n') for n in range(6000)]; out.write(b'TAIL')")
    events = Events()
    output = run(python(code), events)
    assert output.endswith("TAIL")
    assert "HEAD" not in output
    assert len(output) <= 2_000_000 + 4096  # bounded: never more than the cut-off and one chunk
    assert events.log.endswith(output)  # a cut keeps the newest chunks
    assert "5999" + "x" in output


def test_phase_stays_open_while_a_descendant_holds_the_output():
    code = ("import subprocess, sys; subprocess.Popen([sys.executable, '-c', "
            "\"import time; time.sleep(0.8); print('late', flush=True)\"]); print('leader done')")
    started = time.monotonic()
    output = run(python(code))
    assert time.monotonic() - started > 0.7
    assert "leader done" in output and "late" in output


HOLDER = """
import subprocess, sys
holder = subprocess.Popen([sys.executable, "-c", sys.argv[2]])  # keeps the output open
open(sys.argv[1], "w").write(str(holder.pid))
print("SUCCESS", flush=True)
"""


@pytest.mark.parametrize("holder", [
    "import time; time.sleep(60)",
    "import time\nwhile True: print('still here', flush=True); time.sleep(0.05)",
])
def test_phase_ends_soon_after_the_tool_though_a_descendant_holds_its_output(tmp_path, holder):
    pidfile = tmp_path / "pid"
    command = Command("Upload", (PY, "-c", HOLDER, str(pidfile), holder), timeout=20,
                      writing=True)
    output = run(command)  # it used to wait for the descendant, into the time limit
    assert output.startswith("SUCCESS\n")
    assert output.count("still here") < 100  # ended after the drain, long before the limit
    assert wait_dead(read_pids(pidfile))


def test_timeout_after_leader_exit_still_ends_its_group(tmp_path):
    pidfile = tmp_path / "pids"
    with pytest.raises(ToolTimedOut, match="^Operation timed out$"):
        run(spawn(pidfile, 0, timeout=1))
    pids = read_pids(pidfile)
    assert not alive(pids[0])
    assert wait_dead(pids)


TRUE = shutil.which("true")


@pytest.mark.parametrize(("arg", "quoted"), [
    ("plain", "plain"),
    ("", '""'),
    ("two words", '"two words"'),
    ("tab\there", '"tab\there"'),
    ('say "hi"', '"say \\"hi\\""'),
    ('no"space', 'no\\"space'),
    ("C:\\dir\\", "C:\\dir\\"),
    ("C:\\my dir\\", '"C:\\my dir\\\\"'),
    ('a\\"b', 'a\\\\\\"b'),
    ("C:\\Program Files\\x.bin", '"C:\\Program Files\\x.bin"'),
    ("back\\\\slashes", "back\\\\slashes"),
])
def test_command_line_follows_c_runtime_quoting(arg, quoted):
    events = Events()
    run(Command("Step", (TRUE, arg, "end")), events)
    assert events.pairs[1] == ("log", f"{TRUE} {quoted} end\n")


LEAVER = """
import os, subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=sys.argv[2] == "session")
open(sys.argv[1], "w").write(str(child.pid))
time.sleep(float(sys.argv[3]))
"""


@pytest.mark.parametrize(("escape", "seconds", "timeout", "failure"), [
    ("group", "0", 30, None),  # closed its output, stayed in the group; the run succeeds
    ("session", "0", 30, None),  # left the group for a session of its own
    ("session", "60", 1, ToolTimedOut),
])
def test_nothing_the_tool_started_outlives_the_run(tmp_path, escape, seconds, timeout, failure):
    pidfile = tmp_path / "pid"
    command = Command("Compile", (PY, "-c", LEAVER, str(pidfile), escape, seconds),
                      timeout=timeout)
    if failure is None:
        run(command)
    else:
        with pytest.raises(failure):
            run(command)
    assert wait_dead(read_pids(pidfile))


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="the environment sweep reads /proc")
def test_the_sweep_stops_only_this_users_processes_that_carry_the_mark_itself():
    mark = processes.RUN_MARK
    environments = {  # name: (extra environment, another user's, stopped)
        "the mark": ({mark: "feed"}, False, True),
        "the mark in another name": ({"X" + mark: "feed"}, False, False),
        "the mark in another value": ({"NOTE": f"{mark}=feed"}, False, False),
        "another user's": ({mark: "feed"}, True, False),
    }
    if os.getuid() != 0:
        del environments["another user's"]  # only root can start one
    started = {name: subprocess.Popen(
        [PY, "-c", "import time; time.sleep(60)"], env=dict(os.environ, **extra),
        user=65534 if foreign else None) for name, (extra, foreign, _) in environments.items()}
    try:
        processes.stop_marked("feed")
        time.sleep(0.3)
        assert {name: child.poll() is not None for name, child in started.items()} == {
            name: stopped for name, (_, _, stopped) in environments.items()}
    finally:
        for child in started.values():
            child.kill()
            child.wait()
