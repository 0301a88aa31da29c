"""An AVR board's serial bootloader on a pseudo-terminal, for running the real avrdude.

`Board` answers the bootloader protocols avrdude speaks for the programmers `arduino`
(STK500 version 1), `wiring` (STK500 version 2 frames) and `avr109` (single-letter commands),
with the signature it is given, and keeps a flash memory that page writes change and page
reads return. `Sketch` is a running board's port: opened at 1200 baud and closed again, it
starts the bootloader (a new port, a drive), as a board with native USB does.
"""
from __future__ import annotations

import os
import pty
import select
import termios
import threading
import time
import tty
from collections.abc import Callable, Generator
from pathlib import Path

Parser = Generator[None, int, None]


def _take(count: int) -> Generator[None, int, bytes]:
    data = bytearray()
    for _ in range(count):
        data.append((yield))
    return bytes(data)


class PtyPeer:
    """The far end of a pty, served by a thread of its own until `close`."""

    _master: int
    _slave: int | None = None

    def _run(self, serve: Callable[[], None]) -> None:
        self._stop = threading.Event()
        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(2)
        os.close(self._master)
        if self._slave is not None:
            os.close(self._slave)


class Board(PtyPeer):
    """One bootloader session after another on a pty, until `close`."""

    def __init__(self, protocol: str, signature: bytes, flash_size: int,
                 flash: bytearray | None = None,
                 on_exit: Callable[[], None] | None = None) -> None:
        self.protocol = protocol
        self.signature = signature
        # Shared with the board's next bootloader session when given.
        self.flash = bytearray(b"\xff" * flash_size) if flash is None else flash
        self.on_exit = on_exit  # the AVR109 bootloader's exit: the board starts its sketch
        self.eeprom = bytearray(b"\xff" * 4096)
        self.corrupt: int | None = None  # a flash address that reads back flipped
        self.pages_written = 0
        self.sessions = 0  # times the programming mode was entered
        self.address = 0
        self._rest = 0  # bytes read after the one being handled
        self._master, slave = pty.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        self._slave = slave  # held open, so the pty stays usable between tool runs
        self._run(self._serve)

    def image(self, start: int, length: int) -> bytes:
        return bytes(self.flash[start:start + length])

    # --- plumbing -----------------------------------------------------------------------

    def _send(self, data: bytes) -> None:
        os.write(self._master, data)

    def _serve(self) -> None:
        parser: Parser = {"arduino": self._stk500v1, "wiring": self._stk500v2,
                          "avr109": self._avr109}[self.protocol]()
        next(parser)
        while not self._stop.is_set():
            ready, _, _ = select.select([self._master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self._master, 4096)
            except OSError:
                time.sleep(0.02)
                continue
            for index, byte in enumerate(data):
                self._rest = len(data) - index - 1
                parser.send(byte)

    def _followed(self) -> bool:
        """Whether more has arrived after the byte being handled."""
        return self._rest > 0 or bool(select.select([self._master], [], [], 0)[0])

    def _read_flash(self, start: int, length: int) -> bytes:
        data = bytearray(self.flash[start:start + length])
        if self.corrupt is not None and start <= self.corrupt < start + length:
            data[self.corrupt - start] ^= 0xFF
        return bytes(data)

    def _write(self, memory: int, start: int, data: bytes) -> None:
        target = self.flash if memory == ord("F") else self.eeprom
        target[start:start + len(data)] = data
        if memory == ord("F"):
            self.pages_written += 1

    # --- STK500 version 1 (programmer "arduino") ----------------------------------------

    # Bytes that follow each command before its closing 0x20; 0x64 carries its data as well.
    V1_ARGUMENTS = {0x41: 1, 0x42: 20, 0x45: 5, 0x55: 2, 0x56: 4, 0x74: 3}

    def _stk500v1(self) -> Parser:
        extended = 0
        while True:
            command = yield
            if command == 0x64:
                head = yield from _take(3)
                body = yield from _take((head[0] << 8) | head[1])
                arguments = head + body
            else:
                arguments = yield from _take(self.V1_ARGUMENTS.get(command, 0))
            if (yield) != 0x20:
                continue  # a bootloader stays silent on a broken command
            reply = b""
            if command == 0x41:
                reply = bytes([4 if arguments[0] in (0x81, 0x82) else 3])
            elif command == 0x50:
                self.sessions += 1
            elif command == 0x55:
                self.address = ((extended << 16) | arguments[0] | (arguments[1] << 8)) * 2
            elif command == 0x56:
                if arguments[0] == 0x4D:
                    extended = arguments[2]
                reply = b"\x00"
            elif command == 0x64:
                self._write(arguments[2], self.address, arguments[3:])
            elif command == 0x74:
                length = (arguments[0] << 8) | arguments[1]
                reply = self._read_flash(self.address, length) if arguments[2] == ord("F") \
                    else bytes(self.eeprom[self.address:self.address + length])
            elif command == 0x75:
                reply = self.signature
            elif command == 0x30 and self._followed():
                # AVRDUDE asks for sync a few times, dropping the answers that come within
                # a quarter second; one this thread was too late to give before the next
                # request would put every later answer out of step. A board gives it at once.
                continue
            self._send(b"\x14" + reply + b"\x10")

    # --- STK500 version 2 frames (programmer "wiring") ----------------------------------

    def _stk500v2(self) -> Parser:
        while True:
            if (yield) != 0x1B:
                continue
            sequence = yield
            size_high, size_low, token = yield from _take(3)
            if token != 0x0E:
                continue
            body = yield from _take((size_high << 8) | size_low)
            checksum = yield
            frame = bytes([0x1B, sequence, size_high, size_low, 0x0E]) + body
            if _xor(frame) != checksum:
                continue
            reply = self._v2_answer(body)
            out = bytes([0x1B, sequence, len(reply) >> 8, len(reply) & 0xFF, 0x0E]) + reply
            self._send(out + bytes([_xor(out)]))

    def _v2_answer(self, body: bytes) -> bytes:
        command, ok = body[0], b"\x00"
        if command == 0x01:  # sign on
            return bytes([command]) + ok + b"\x08AVRISP_2"
        if command == 0x03:  # parameter: hardware 2, firmware 2.10
            value = {0x90: 2, 0x91: 2, 0x92: 10}.get(body[1], 0)
            return bytes([command]) + ok + bytes([value])
        if command == 0x06:  # load address: a word address, bit 31 marks extended parts
            word = int.from_bytes(body[1:5], "big") & 0x7FFFFFFF
            self.address = word * 2
        elif command == 0x10:
            self.sessions += 1
        elif command in (0x13, 0x15):  # program flash / EEPROM
            length = (body[1] << 8) | body[2]
            memory = ord("F") if command == 0x13 else ord("E")
            start = self.address if command == 0x13 else self.address // 2
            self._write(memory, start, body[10:10 + length])
            self.address += length if command == 0x13 else 2 * length
        elif command in (0x14, 0x16):  # read flash / EEPROM
            length = (body[1] << 8) | body[2]
            if command == 0x14:
                data = self._read_flash(self.address, length)
                self.address += length
            else:
                data = bytes(self.eeprom[self.address // 2:self.address // 2 + length])
            return bytes([command]) + ok + data + ok
        elif command == 0x1B:  # signature byte, its index in the third ISP command byte
            return bytes([command]) + ok + self.signature[body[4] & 3:(body[4] & 3) + 1] + ok
        elif command in (0x18, 0x1A, 0x1C):  # fuse, lock, calibration bytes
            return bytes([command]) + ok + b"\xff" + ok
        elif command == 0x1D:  # SPI multi: answer with as many bytes as asked for
            return bytes([command]) + ok + b"\x00" * body[2] + ok
        return bytes([command]) + ok

    # --- AVR109 (programmer "avr109") ---------------------------------------------------

    def _avr109(self) -> Parser:
        done = b"\r"
        while True:
            command = chr((yield))
            if command == "S":
                self._send(b"CATERIN")
            elif command == "V":
                self._send(b"10")
            elif command == "v":
                self._send(b"?")
            elif command == "p":
                self._send(b"S")
            elif command == "a":
                self._send(b"Y")
            elif command == "b":
                self._send(b"Y\x00\x80")
            elif command == "t":
                self._send(b"\x44\x00")
            elif command in "Txy":
                yield
                self._send(done)
            elif command == "A":
                high, low = yield from _take(2)
                self.address = ((high << 8) | low) * 2
                self._send(done)
            elif command == "H":
                top, high, low = yield from _take(3)
                self.address = ((top << 16) | (high << 8) | low) * 2
                self._send(done)
            elif command == "s":
                self._send(self.signature[::-1])
            elif command in "FrNQ":  # fuse and lock bytes
                self._send(b"\xff")
            elif command == "B":
                high, low, memory = yield from _take(3)
                length = (high << 8) | low
                data = yield from _take(length)
                start = self.address if memory == ord("F") else self.address // 2
                self._write(memory, start, data)
                self.address += length
                self._send(done)
            elif command == "g":
                high, low, memory = yield from _take(3)
                length = (high << 8) | low
                self._send(self._read_flash(self.address, length) if memory == ord("F")
                           else bytes(self.eeprom[self.address // 2:][:length]))
                self.address += length
            elif command == "P":
                self.sessions += 1
                self._send(done)
            elif command in "eL":
                self._send(done)
            elif command == "E":
                self._send(done)
                if self.on_exit is not None:
                    self.on_exit()
            elif command == "\x1b":
                pass  # resynchronisation: no answer
            else:
                self._send(b"?")


def _xor(data: bytes) -> int:
    value = 0
    for byte in data:
        value ^= byte
    return value


class Sketch(PtyPeer):
    """A running board's port: opened at 1200 baud and closed again, it calls `on_touch`
    (after `delay`) as the board resets into its bootloader, each time it is touched."""

    def __init__(self, on_touch: Callable[[], None], delay: float = 0.3) -> None:
        self.on_touch = on_touch
        self.delay = delay
        self.touched = threading.Event()
        self.touches = 0
        self._master, slave = pty.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)  # a closed slave reads as EIO on the master, which shows a close
        self._run(self._watch)

    def _watch(self) -> None:
        # Judged once the port has closed again, by the rate it was left at: that stays set
        # after the close, so a touch is seen however briefly the port was open, also when
        # this thread did not run in between. Each touch seen puts the rate back.
        while not self._stop.is_set():
            ready, _, _ = select.select([self._master], [], [], 0.005)
            if not ready:
                continue
            try:
                os.read(self._master, 4096)
                continue  # open: what was written goes nowhere
            except OSError:
                pass  # no one holds the port open
            settings = termios.tcgetattr(self._master)
            if settings[4] != termios.B1200:
                time.sleep(0.005)
                continue
            settings[4] = settings[5] = termios.B9600
            termios.tcsetattr(self._master, termios.TCSANOW, settings)
            time.sleep(self.delay)
            self.touches += 1
            self.on_touch()
            self.touched.set()
