"""The tool's own error line, found in output worded as each tool words it."""

from __future__ import annotations

import pytest

from tuftwillow.diagnosis import LINE_LIMIT, error_line

ESPTOOL_WRITE = """esptool v5.1.0
Connected to ESP32-S3 on /dev/ttyUSB0:
Chip type:          ESP32-S3 (QFN56) (revision v0.2)
MAC:                24:0a:c4:12:34:56
Stub flasher running.
Writing at 0x00010000 [====>      ]  12.3% 65536/532480 bytes...\r\
Writing at 0x00014000 [======>    ]  15.4% 81920/532480 bytes...
A fatal error occurred: Failed to write-flash: the chip stopped responding.
"""
ESPTOOL_CONNECT = """Connecting......................................
A fatal error occurred: Failed to connect to ESP32: No serial data received.
For troubleshooting steps visit: https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html
"""
ESPTOOL_SERIAL = "A serial exception error occurred: Could not configure port: (5, 'Input/output error')\n"
ARDUINO_COMPILE = """/home/maker/Blink/Blink.ino: In function 'void loop()':
/home/maker/Blink/Blink.ino:9:1: error: expected ';' before '}' token
 }
 ^
Error during build: exit status 1
"""
ARDUINO_UPLOAD = """Sketch uses 924 bytes (2%) of program storage space. Maximum is 32256 bytes.
avrdude: ser_open(): can't open device "/dev/ttyACM0": No such file or directory
Failed uploading: uploading error: exit status 1
"""
ARDUINO_NO_TOOL = "Error during Upload: Property 'upload.tool.serial' is undefined\n"
PIO_UPLOAD = """Looking for upload port...
Uploading .pio/build/uno/firmware.hex
avrdude: ser_open(): can't open device "/dev/ttyUSB0": No such file or directory

*** [upload] Error 1
========================= [FAILED] Took 1.92 seconds =========================
"""
PIO_ENVIRONMENT = "Error: Unknown environment names 'esp32'. Valid names are 'uno'\n"
PIO_ESPTOOL = """Serial port /dev/ttyUSB0
A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or doesn't exist.
*** [upload] Error 2
"""
CMAKE_CONFIGURE = """-- The C compiler identification is GNU 12.2.0
CMake Error at CMakeLists.txt:4 (add_executable):
  Cannot find source file:

    main.c

CMake Error: CMake can not determine linker language for target: app
-- Generating done (0.0s)
-- Configuring incomplete, errors occurred!
"""
CMAKE_BUILD = """[ 50%] Building C object CMakeFiles/app.dir/main.c.o
/p/main.c:3:5: error: unknown type name 'nt'; did you mean 'int'?
gmake[2]: *** [CMakeFiles/app.dir/build.make:76: CMakeFiles/app.dir/main.c.o] Error 1
gmake[1]: *** [CMakeFiles/Makefile2:83: CMakeFiles/app.dir/all] Error 2
gmake: *** [Makefile:91: all] Error 2
"""
CMAKE_SOURCE = 'CMake Error: The source directory "/p/missing" does not exist.\n'
AVRDUDE_NO_SYNC = """avrdude error: programmer is not responding
avrdude warning: attempt 1 of 10: not in sync: resp=0x00
avrdude error: programmer is not responding
avrdude warning: attempt 10 of 10: not in sync: resp=0x00
avrdude error: unable to open port /dev/ttyUSB0 for programmer arduino

avrdude done.  Thank you.
"""
AVRDUDE_VERBOSE = """avrdude: Version 7.3
avrdude stk500_recv() error: programmer is not responding
avrdude done.  Thank you.
"""
AVRDUDE_SIGNATURE = """avrdude: device signature = 0x1e950f (probably m328p)
avrdude error: expected signature for ATmega328 is 1E 95 14
        double check chip or use -F to override this check

avrdude done.  Thank you.
"""
AVRDUDE_VERIFY = """avrdude: verifying flash memory against blink.hex
avrdude error: verification mismatch
        device 0x00 != input 0x0c at addr 0x0000 (error)
avrdude done.  Thank you.
"""
AVRDUDE_7_0 = """avrdude: stk500_recv(): programmer is not responding
avrdude: stk500_getsync() attempt 10 of 10: not in sync: resp=0x00

avrdude done.  Thank you.
"""
AVRDUDE_7_0_SIGNATURE = "avrdude: Yikes!  Invalid device signature.\navrdude done.  Thank you.\n"
PICOTOOL_NONE = """No accessible RP-series devices in BOOTSEL mode were found.

but:

RP2040 device at bus 1, address 5 appears to have a USB serial connection, so consider -f (or -F) to force reboot in order to run the command.
"""
PICOTOOL_VERIFY = """Verifying Flash:   [==============================]  100%
  FAILED
ERROR: The device contents did not match the file
"""
SUCCESS = """Wrote 532480 bytes (300123 compressed) at 0x00010000 in 7.1 seconds.
Hard resetting via RTS pin...
"""
CAUTIONS = """Warning: Deprecated: Command 'write_flash' is deprecated. Use 'write-flash' instead.
avrdude warning: attempt 1 of 10: not in sync: resp=0x00
-- Configuring incomplete, errors occurred!
Note: 0 errors
*** [upload] Error 1
"""


@pytest.mark.parametrize(("output", "line"), [
    (ESPTOOL_WRITE, "A fatal error occurred: Failed to write-flash: the chip stopped responding."),
    (ESPTOOL_CONNECT, "A fatal error occurred: Failed to connect to ESP32: No serial data received."),
    (ESPTOOL_SERIAL, ESPTOOL_SERIAL.strip()),
    (ARDUINO_COMPILE, "/home/maker/Blink/Blink.ino:9:1: error: expected ';' before '}' token"),
    (ARDUINO_UPLOAD, 'avrdude: ser_open(): can\'t open device "/dev/ttyACM0": No such file or directory'),
    (ARDUINO_NO_TOOL, ARDUINO_NO_TOOL.strip()),
    ("Compilation error: exit status 1\n", "Compilation error: exit status 1"),
    (PIO_UPLOAD, 'avrdude: ser_open(): can\'t open device "/dev/ttyUSB0": No such file or directory'),
    (PIO_ENVIRONMENT, PIO_ENVIRONMENT.strip()),
    (PIO_ESPTOOL, "A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or doesn't exist."),
    (CMAKE_CONFIGURE, "CMake Error: CMake can not determine linker language for target: app"),
    (CMAKE_CONFIGURE.split("\n\nCMake Error:")[0], "CMake Error at CMakeLists.txt:4 (add_executable):"),
    (CMAKE_BUILD, "/p/main.c:3:5: error: unknown type name 'nt'; did you mean 'int'?"),
    (CMAKE_SOURCE, CMAKE_SOURCE.strip()),
    (AVRDUDE_NO_SYNC, "avrdude error: unable to open port /dev/ttyUSB0 for programmer arduino"),
    (AVRDUDE_VERBOSE, "avrdude stk500_recv() error: programmer is not responding"),
    (AVRDUDE_SIGNATURE, "avrdude error: expected signature for ATmega328 is 1E 95 14"),
    (AVRDUDE_VERIFY, "avrdude error: verification mismatch"),
    (AVRDUDE_7_0, "avrdude: stk500_getsync() attempt 10 of 10: not in sync: resp=0x00"),
    (AVRDUDE_7_0_SIGNATURE, "avrdude: Yikes!  Invalid device signature."),
    (PICOTOOL_NONE, "No accessible RP-series devices in BOOTSEL mode were found."),
    (PICOTOOL_VERIFY, "ERROR: The device contents did not match the file"),
    (SUCCESS, ""),
    (CAUTIONS, ""),
    ("", ""),
    # as a terminal showed it: the redrawn line's last state, colours left out
    ("Writing 10%\rA fatal error occurred: gone\r\n", "A fatal error occurred: gone"),
    ("\x1b[31mError: \x1b[1mboom\x1b[0m\n", "Error: boom"),
    ("   Error: indented by the tool  \r\n", "Error: indented by the tool"),
], ids=["esptool-write", "esptool-connect", "esptool-serial", "arduino-compile", "arduino-upload",
        "arduino-undefined", "arduino-only-status", "pio-upload", "pio-environment", "pio-esptool",
        "cmake-configure", "cmake-configure-at", "cmake-build", "cmake-source", "avrdude-no-sync",
        "avrdude-verbose", "avrdude-signature", "avrdude-verify", "avrdude-7.0", "avrdude-7.0-yikes",
        "picotool-no-board", "picotool-verify", "success", "cautions-only", "nothing", "redrawn", "coloured", "indented"])
def test_the_last_line_that_states_an_error(output, line):
    assert error_line(output) == line


def test_a_long_error_line_is_cut():
    long = "A fatal error occurred: " + "x" * 400
    found = error_line(long + "\n")
    assert len(found) == LINE_LIMIT
    assert found == long[:LINE_LIMIT - 1] + "\u2026"
    assert error_line(long[:LINE_LIMIT] + "\n") == long[:LINE_LIMIT]
