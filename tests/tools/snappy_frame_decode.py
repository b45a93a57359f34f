#!/usr/bin/python3
"""Independent decoder of the Snappy framing format, used as a test oracle.

Reads a framed stream on standard input (or from the file named as the first argument) and
writes the decoded bytes to standard output. Exits 1 with a message on standard error when the
stream is not well formed: missing or wrong stream identifier, truncated chunk, checksum
mismatch, reserved unskippable chunk type, or a chunk above 64 KiB of data.

With --chunks it prints one line per chunk instead: "<type hex> <chunk length> <data length>".

Uses Debian's python3-snappy for raw blocks only (its stream decoder is not used) and
python3-crc32c for the checksums. Run it with /usr/bin/python3, which sees Debian's packages.
"""
import sys

import crc32c
import snappy

IDENT = b"\xff\x06\x00\x00sNaPpY"
MAX_BLOCK = 65536


def unmask(masked):
    rot = (masked - 0xA282EAD8) & 0xFFFFFFFF
    return ((rot >> 17) | (rot << 15)) & 0xFFFFFFFF


def fail(msg):
    sys.stderr.write("snappy_frame_decode: %s\n" % msg)
    sys.exit(1)


def decode(data, chunks_out):
    if not data.startswith(IDENT):
        fail("missing stream identifier")
    out = bytearray()
    pos = 0
    while pos < len(data):
        if len(data) - pos < 4:
            fail("truncated chunk header at %d" % pos)
        ctype = data[pos]
        clen = int.from_bytes(data[pos + 1:pos + 4], "little")
        body = data[pos + 4:pos + 4 + clen]
        if len(body) != clen:
            fail("truncated chunk at %d" % pos)
        pos += 4 + clen
        if ctype == 0xFF:
            if body != IDENT[4:]:
                fail("bad stream identifier")
            chunks_out.append((ctype, clen, 0))
            continue
        if ctype in (0x00, 0x01):
            if clen < 4:
                fail("chunk too short")
            want = int.from_bytes(body[:4], "little")
            payload = body[4:]
            block = snappy.uncompress(payload) if ctype == 0x00 else payload
            if len(block) > MAX_BLOCK:
                fail("block of %d bytes exceeds 64 KiB" % len(block))
            if crc32c.crc32c(block) != unmask(want):
                fail("checksum mismatch in chunk at %d" % (pos - 4 - clen))
            out += block
            chunks_out.append((ctype, clen, len(block)))
            continue
        if 0x02 <= ctype <= 0x7F:
            fail("reserved unskippable chunk type 0x%02x" % ctype)
        chunks_out.append((ctype, clen, 0))
    return bytes(out)


def main():
    args = [a for a in sys.argv[1:] if a != "--chunks"]
    data = open(args[0], "rb").read() if args else sys.stdin.buffer.read()
    chunks = []
    out = decode(data, chunks)
    if "--chunks" in sys.argv[1:]:
        for ctype, clen, dlen in chunks:
            sys.stdout.write("%02x %d %d\n" % (ctype, clen, dlen))
    else:
        sys.stdout.buffer.write(out)


if __name__ == "__main__":
    main()
