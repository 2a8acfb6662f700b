#!/usr/bin/env python3
"""Writes examples/blink.hex: a small PIC18 firmware that toggles RB0 from the timer 0 interrupt
and walks a pattern table on PORTB<7:1>.

Layout: GOTO main at 0x0000, the high-priority interrupt at 0x0008, the low-priority one at 0x0018,
main at 0x0040, a delay routine, a RETLW pattern table, a version string and a brightness table, then the
configuration bytes at 0x300000 (which the loader ignores and counts). 16-byte records, an
end-of-file record, CR LF line ends.

Usage: scripts/make-example-hex.py [--version V] [OUTPUT]   (default examples/blink.hex, version 1.0)
A later version differs only in its version string: examples/feed/ holds 1.0 and 1.1.
"""
import pathlib
import sys

# Access-bank special function registers (PIC18F2455/2550 family).
LATB, TRISB, T0CON, INTCON, PCLATH = 0x8A, 0x93, 0xD5, 0xF2, 0xFA
TMR0IF, TMR0IE, GIE = 2, 5, 7
# General-purpose registers in the access bank.
COUNT_LO, COUNT_HI, STEP, TEMP = 0x00, 0x01, 0x02, 0x03


class Assembler:
    """Just enough of the PIC18 instruction set, two passes for labels."""

    def __init__(self):
        self.memory = {}
        self.labels = {}
        self.fixups = []
        self.pc = 0

    def org(self, address):
        self.pc = address

    def label(self, name):
        self.labels[name] = self.pc

    def word(self, value):
        self.memory[self.pc] = value & 0xFF
        self.memory[self.pc + 1] = (value >> 8) & 0xFF
        self.pc += 2

    def later(self, build):
        """Emits a placeholder word (or two) filled in once every label is known."""
        self.fixups.append((self.pc, build))
        self.word(0)

    def finish(self):
        for address, build in self.fixups:
            for i, value in enumerate(build(address)):
                self.memory[address + 2 * i] = value & 0xFF
                self.memory[address + 2 * i + 1] = (value >> 8) & 0xFF

    # Instructions (a = 0: access bank).
    def movlw(self, k): self.word(0x0E00 | k)
    def movwf(self, f): self.word(0x6E00 | f)
    def clrf(self, f): self.word(0x6A00 | f)
    def setf(self, f): self.word(0x6800 | f)
    def incf(self, f): self.word(0x2A00 | 0x0200 | f)  # d = 1: result back into f
    def bcf(self, f, b): self.word(0x9000 | (b << 9) | f)
    def bsf(self, f, b): self.word(0x8000 | (b << 9) | f)
    def btg(self, f, b): self.word(0x7000 | (b << 9) | f)
    def btfss(self, f, b): self.word(0xA000 | (b << 9) | f)
    def decfsz(self, f): self.word(0x2E00 | f)  # d = 1
    def andlw(self, k): self.word(0x0B00 | k)
    def iorwf_w(self, f): self.word(0x1000 | f)  # d = 0: result into W
    def movf_w(self, f): self.word(0x5000 | f)  # d = 0
    def addwf_pcl(self): self.word(0x26F9)  # ADDWF PCL, F
    def rlncf_w(self, f): self.word(0x4400 | f)  # d = 0
    def retlw(self, k): self.word(0x0C00 | k)
    def retfie(self, fast): self.word(0x0010 | fast)
    def ret(self): self.word(0x0012)
    def nop(self): self.word(0x0000)

    def bra(self, target):
        def build(at):
            n = (self.labels[target] - at - 2) // 2
            assert -1024 <= n < 1024
            return [0xD000 | (n & 0x7FF)]
        self.later(build)

    def _two_word(self, first, target):
        def build(at):
            k = self.labels[target] // 2
            return [first | (k & 0xFF), 0xF000 | (k >> 8)]
        self.fixups.append((self.pc, build))
        self.word(0)
        self.word(0)

    def goto(self, target): self._two_word(0xEF00, target)
    def call(self, target): self._two_word(0xEC00, target)

    def data(self, raw):
        for i in range(0, len(raw), 2):
            self.word(raw[i] | ((raw[i + 1] if i + 1 < len(raw) else 0) << 8))


def program(version):
    a = Assembler()
    a.org(0x0000)
    a.goto("main")

    a.org(0x0008)          # high-priority interrupt: timer 0 overflow toggles RB0
    a.btfss(INTCON, TMR0IF)
    a.retfie(1)
    a.bcf(INTCON, TMR0IF)
    a.btg(LATB, 0)
    a.retfie(1)

    a.org(0x0018)          # low-priority interrupt: not used
    a.retfie(0)

    a.org(0x0040)
    a.label("main")
    a.clrf(LATB)
    a.movlw(0x00)
    a.movwf(TRISB)         # PORTB all outputs
    a.movlw(0xC7)
    a.movwf(T0CON)         # timer 0 on, 8 bits, prescaler 1:256
    a.bsf(INTCON, TMR0IE)
    a.bsf(INTCON, GIE)
    a.clrf(STEP)
    a.label("loop")
    a.call("pattern")      # W = pattern[STEP & 0x0F], RB0 left to the interrupt
    a.andlw(0xFE)
    a.movwf(TEMP)
    a.movf_w(LATB)
    a.andlw(0x01)
    a.iorwf_w(TEMP)
    a.movwf(LATB)
    a.call("delay")
    a.incf(STEP)
    a.bra("loop")

    a.label("delay")       # about 65536 * 3 cycles
    a.setf(COUNT_LO)
    a.setf(COUNT_HI)
    a.label("delay_inner")
    a.decfsz(COUNT_LO)
    a.bra("delay_inner")
    a.decfsz(COUNT_HI)
    a.bra("delay_inner")
    a.ret()

    a.org(0x0100)
    a.label("pattern")     # computed jump into a RETLW table
    a.movlw(0x01)
    a.movwf(PCLATH)
    a.rlncf_w(STEP)
    a.andlw(0x1E)
    a.addwf_pcl()
    for value in (0x02, 0x06, 0x0E, 0x1E, 0x3E, 0x7E, 0xFE, 0xFC,
                  0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00, 0xAA, 0x54):
        a.retlw(value)

    a.org(0x0180)
    a.data(b"Quorvel blink example " + version.encode("ascii") + b"\0")

    a.org(0x0200)          # brightness steps for a later PWM version, read with TBLRD
    a.data(bytes(round(255 * (i / 95) ** 2.2) for i in range(96)))
    a.finish()
    return a.memory


# CONFIG1L..CONFIG7H at 0x300000: HS oscillator, watchdog off, MCLR on, LVP off, no protection.
CONFIG = bytes([0x00, 0x0C, 0x1F, 0x1E, 0x00, 0x81, 0x81, 0x00,
                0x0F, 0xC0, 0x0F, 0xE0, 0x0F, 0x40])


def record(kind, offset, data):
    body = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


def hex_lines(memory):
    lines = [record(0x04, 0, b"\x00\x00")]
    rows = sorted({address & ~0xF for address in memory})
    for row in rows:
        # Runs of consecutive bytes inside the 16-byte row.
        address = row
        while address < row + 16:
            if address not in memory:
                address += 1
                continue
            start = address
            while address < row + 16 and address in memory:
                address += 1
            lines.append(record(0x00, start, [memory[a] for a in range(start, address)]))
    lines.append(record(0x04, 0, b"\x00\x30"))
    lines.append(record(0x00, 0, CONFIG))
    lines.append(record(0x01, 0, b""))
    return lines


def main():
    arguments = sys.argv[1:]
    version = "1.0"
    if arguments[:1] == ["--version"]:
        version, arguments = arguments[1], arguments[2:]
    out = pathlib.Path(arguments[0] if arguments else
                       pathlib.Path(__file__).resolve().parent.parent / "examples" / "blink.hex")
    out.write_bytes(("\r\n".join(hex_lines(program(version))) + "\r\n").encode("ascii"))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
