#!/usr/bin/env python3
"""Writes an initial RAM file system ("070701" cpio) holding a made-up Vazar
microcode update at kernel/x86/microcode/GenuineVazar.bin.

usage: make_microcode_initrd.py OUT SIGNATURE REVISION [good|badsum]
"""
import struct
import sys


def update(sig, rev, data_size=64):
    # Platform mask 0x03: platforms 0 and 1 (QEMU reports platform 0).
    words = [1, rev, 0x03152019, sig, 0, 1, 0x03, data_size, 48 + data_size, 0, 0, 0]
    data = [0x01010101 * (i + 1) & 0xffffffff for i in range(data_size // 4)]
    words[4] = (-sum(words + data)) & 0xffffffff
    return struct.pack("<%dI" % (len(words) + len(data)), *(words + data))


def newc(name, body, mode=0o100644):
    name_b = name.encode() + b"\0"
    hdr = "070701" + "".join("%08x" % v for v in
                             (1, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name_b), 0))
    out = hdr.encode() + name_b
    out += b"\0" * (-len(out) % 4)
    out += body
    out += b"\0" * (-len(out) % 4)
    return out


def main():
    out, sig, rev = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0)
    kind = sys.argv[4] if len(sys.argv) > 4 else "good"
    blob = bytearray(update(sig, rev))
    if kind == "badsum":
        blob[60] ^= 0x40
    archive = newc("kernel/x86/microcode/GenuineVazar.bin", bytes(blob)) + newc("TRAILER!!!", b"", 0)
    with open(out, "wb") as f:
        f.write(archive)


if __name__ == "__main__":
    main()
