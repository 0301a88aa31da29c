"""A whole ESP-IDF build in one job against the fake esptool, whose flash is a file: the plan
the manifest gives, the refusals before anything runs, the write and every region's read-back."""
import hashlib
import json
import queue

import pytest

from engine_support import BOARD, IDF_IMAGES, Events, bench, idf_build, ports  # noqa: F401
from tuftwillow import jobs, methods
from tuftwillow.engine import Runner, execute
from tuftwillow.errors import PlanError
from tuftwillow.report import FaultLog
from tuftwillow.storage import Store

VERIFIED = "Programmed and explicitly verified (byte-for-byte read-back)"
NAMES = "bootloader.bin, partition-table.bin, hello.bin, storage.bin"


def plan_of(source, target="", address=""):
    """The plan as the Flash page and the command line make it."""
    return methods.preflight("espressif", source, BOARD, {"target": target, "address": address},
                             trusted=False)


def attempt(plan):
    events = Events()
    try:
        return execute(plan, Runner(events)), events
    except Exception as exc:  # noqa: BLE001 - the message is what the user sees
        return str(exc), events


@pytest.mark.parametrize("chosen", [".", "flasher_args.json", "bootloader/bootloader.bin",
                                    "hello.bin"])
def test_the_folder_its_manifest_or_any_listed_image_plans_the_whole_build(bench, tmp_path, chosen):
    build = idf_build(tmp_path / "blink" / "build")
    plan = plan_of(build / chosen)
    assert plan.source == build and plan.target == "esp32c5" and plan.address is None
    assert [(r.address, r.name, r.size) for r in plan.regions] == [
        (address, name.rsplit("/", 1)[-1], size) for address, (name, size) in IDF_IMAGES.items()]
    assert [r.sha256 for r in plan.regions] == [
        hashlib.sha256((build / name).read_bytes()).hexdigest() for name, _ in IDF_IMAGES.values()]
    program = plan.commands[2]
    assert program.args[1:] == ("--chip", "esp32c5", "--port", "COM9", "write-flash",
                                "--flash-mode", "dio", "--flash-freq", "80m", "--flash-size", "4MB",
                                "0x0", str(build / "bootloader" / "bootloader.bin"),
                                "0x8000", str(build / "partition_table" / "partition-table.bin"),
                                "0x10000", str(build / "hello.bin"),
                                "0x110000", str(build / "storage.bin"))
    assert [c.phase for c in plan.commands[3:]] == [
        "Read back bootloader.bin", "Read back partition-table.bin", "Read back hello.bin",
        "Read back storage.bin"]
    assert [c.args[-4:-1] for c in plan.commands[3:]] == [
        ("read-flash", hex(address), str(size)) for address, (_n, size) in IDF_IMAGES.items()]


def test_the_set_is_written_in_one_run_and_every_region_verified(bench, ports, tmp_path):
    build = idf_build(tmp_path / "build")
    result, events = attempt(plan_of(build))
    assert result == f"{VERIFIED}: {NAMES}"
    calls = bench.calls("esptool")
    assert [call[4] for call in calls[1:]] == ["flash-id", "write-flash"] + ["read-flash"] * 4
    flash = bench.flash.read_bytes()
    for address, (name, size) in IDF_IMAGES.items():
        assert flash[address:address + size] == (build / name).read_bytes()
    staged = [arg for arg in calls[2] if arg.endswith(".bin")]
    assert [s.rsplit("/", 1)[-1] for s in staged] == NAMES.split(", ")  # each under its own name
    assert not any(str(build) in arg for call in calls for arg in call)
    assert "Flash parameters set: flash-mode dio, flash-freq 80m, flash-size 4MB." in events.log


@pytest.mark.parametrize(("settings", "message"), [
    ({"FAKE_ESPTOOL_CORRUPT": "0x8010"},
     "Read-back differs from original firmware: partition-table.bin at offset 0x10 (0x8010)"),
    ({"FAKE_ESPTOOL_CORRUPT": "0x112fff"},
     "Read-back differs from original firmware: storage.bin at offset 0x2fff (0x112fff)"),
    ({"FAKE_ESPTOOL_CORRUPT": "short"},  # the first region that comes back short
     "Read-back differs from original firmware: bootloader.bin at offset 0x51ff (0x51ff)"),
    ({"FAKE_ESPTOOL_SIZE": "2MB"},  # the manifest says 4MB
     "The build is made for 4MB of flash; the chip has 2048KB; write blocked"),
])
def test_a_region_that_reads_back_different_is_named(bench, ports, tmp_path, settings, message):
    for name, value in settings.items():
        bench.set(name, value)
    result, _events = attempt(plan_of(idf_build(tmp_path / "build")))
    assert result == message


def test_images_beyond_the_flash_are_refused_before_writing(bench, ports, tmp_path):
    build = idf_build(tmp_path / "build", settings={"flash_mode": "dio", "flash_size": "keep",
                                                    "flash_freq": "80m"})
    bench.set("FAKE_ESPTOOL_SIZE", "1MB")  # storage.bin lies beyond 1 MiB
    result, _events = attempt(plan_of(build))
    assert result == "Image including erased sectors exceeds confirmed flash capacity"
    assert not bench.flash.exists()


def test_a_chip_other_than_the_manifests_is_stopped_before_writing(bench, ports, tmp_path):
    build = idf_build(tmp_path / "build", chip="esp32s3")  # the fake board is an ESP32-C5
    plan = plan_of(build)
    assert plan.target == "esp32s3"
    result, _events = attempt(plan)
    assert result == ("Identify and read flash capacity: tool exit code 2 — A fatal error occurred: "
                      "This chip is ESP32-C5, not ESP32S3. Wrong --chip argument?")
    bench.set("FAKE_ESPTOOL_LAX", "1")  # a tool that lets the wrong --chip pass
    result, _events = attempt(plan)
    assert result == "Detected chip does not match the selected target"
    assert [call[-1] for call in bench.calls("esptool")] == ["version", "flash-id"] * 2
    assert not bench.flash.exists()
    assert plan_of(build, target="esp32c5").target == "esp32c5"  # the user may choose another


@pytest.mark.parametrize(("files", "settings", "address", "message"), [
    (None, None, "", "flasher_args.json marks hello.bin for flash encryption, which this adapter "
                     "does not write"),
    # hello.bin ends at 0x3a010, inside x.bin
    ({0x10000: ("hello.bin", 0x2A010), 0x3A000: ("x.bin", 16)}, None, "",
     "Images overlap: hello.bin and x.bin"),
    ({0x0: ("bootloader/bootloader.bin", 0x9000), 0x8000: ("pt.bin", 0xC00)}, None, "",
     "Images overlap: bootloader.bin and pt.bin"),
    ({0x0: ("a.bin", 64), 0x1800: ("b.bin", 64)}, None, "",
     "For this adapter use a 4 KiB aligned flash address"),
    (None, {"flash_mode": "fastest", "flash_size": "4MB", "flash_freq": "80m"}, "",
     "flasher_args.json gives --flash-mode an unknown value: fastest"),
    (None, None, "0x20000", "The images of an ESP-IDF build go where its flasher_args.json "
                            "places them; leave the address as it gives it"),
])
def test_a_build_that_cannot_be_written_as_given_is_refused_before_anything_runs(
        bench, tmp_path, files, settings, address, message):
    build = idf_build(tmp_path / "build", files, settings=settings,
                      encrypted="true" if "encryption" in message else "false")
    with pytest.raises(PlanError) as caught:
        plan_of(build / "flasher_args.json", address=address)
    assert str(caught.value) == message
    assert bench.calls("esptool") == []


def test_confirmation_job_log_and_history_name_the_set_and_every_image(bench, ports, tmp_path):
    build = idf_build(tmp_path / "build")
    plan = plan_of(build / "hello.bin", address="0x10000")  # the manifest's own address
    lines = [f"Image {hex(region.address)} {region.name}: {region.size} bytes, SHA-256 {region.sha256}"
             for region in plan.regions]
    text = jobs.confirm_text(plan).splitlines()
    assert text[:4] == [f"Source: {build}", f"Device: {BOARD.label}", "Target: esp32c5",
                        "Address: per image, as listed"]
    assert text[text.index(lines[0]) - 2] == jobs.ERASE_WARNING
    assert text[text.index(lines[0]):text.index(lines[0]) + 4] == lines
    store = Store(tmp_path / "data")
    events: queue.Queue = queue.Queue()
    job = jobs.prepare(plan, store.root, events.put)
    assert jobs.run(job, store, FaultLog(store.root), events.put) == f"{VERIFIED}: {NAMES}"
    log = job.logfile.read_text(encoding="utf-8").splitlines()
    assert f"Source: {build}" in log and all(line in log for line in lines)
    assert not any(line.startswith("Source SHA-256") for line in log)
    [(_stamp, source, target, method, result, _duration, _log)] = store.history()
    assert (source, target, method, result) == (str(build), "esp32c5", "Espressif BIN",
                                                f"{VERIFIED}: {NAMES}")


def test_a_manifest_that_places_only_the_chosen_image_gives_its_address(bench, tmp_path):
    build = idf_build(tmp_path / "build", {0x10000: ("hello.bin", 4096)})
    plan = plan_of(build / "hello.bin")
    assert (plan.source, plan.address, plan.image_hash != "") == (build / "hello.bin", 0x10000, True)
    assert json.loads((build / "flasher_args.json").read_text())["flash_files"] == {
        "0x10000": "hello.bin"}
    with pytest.raises(PlanError, match="^The images of an ESP-IDF build go where"):
        plan_of(build / "hello.bin", address="0x20000")
