#!/usr/bin/env python3
"""Independent generator of known-file filter files, written from the format description.

File: big-endian u64 m, k, length (= m), then ceil(length/64) big-endian u64 words; bit i is bit
(i % 64) of word (i // 64), least significant first. Position i of a key is
(h[i % 2] + i * h[2 + ((i + i % 2) % 4) // 2]) mod m (64-bit wrapping), where h0,h1 are
MurmurHash3 x64_128 (seed 0) of the key and h2,h3 of the key followed by byte 1.

Usage:
  bloom_gen.py selftest
  bloom_gen.py build M K OUT_FILE < keys      (one key per line)
  bloom_gen.py query FILE < keys              (prints "key 0|1" per line)
  bloom_gen.py buildq M K OUT_FILE < members, an empty line, probes
                                              (build, then query the probes)
"""
import struct
import sys

MASK = (1 << 64) - 1
C1 = 0x87C37B91114253D5
C2 = 0x4CF5AD432745937F


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def fmix(k):
    k ^= k >> 33
    k = (k * 0xFF51AFD7ED558CCD) & MASK
    k ^= k >> 33
    k = (k * 0xC4CEB9FE1A85EC53) & MASK
    k ^= k >> 33
    return k


def murmur3_x64_128(data, seed=0):
    n = len(data)
    h1 = h2 = seed
    nblocks = n // 16
    for b in range(nblocks):
        k1, k2 = struct.unpack_from("<QQ", data, b * 16)
        k1 = (rotl((k1 * C1) & MASK, 31) * C2) & MASK
        h1 ^= k1
        h1 = (rotl(h1, 27) + h2) & MASK
        h1 = (h1 * 5 + 0x52DCE729) & MASK
        k2 = (rotl((k2 * C2) & MASK, 33) * C1) & MASK
        h2 ^= k2
        h2 = (rotl(h2, 31) + h1) & MASK
        h2 = (h2 * 5 + 0x38495AB5) & MASK
    tail = data[nblocks * 16:]
    k1 = k2 = 0
    for i in range(len(tail) - 1, 7, -1):
        k2 ^= tail[i] << (8 * (i - 8))
    if len(tail) > 8:
        k2 = (rotl((k2 * C2) & MASK, 33) * C1) & MASK
        h2 ^= k2
    for i in range(min(len(tail), 8) - 1, -1, -1):
        k1 ^= tail[i] << (8 * i)
    if len(tail) > 0:
        k1 = (rotl((k1 * C1) & MASK, 31) * C2) & MASK
        h1 ^= k1
    h1 ^= n
    h2 ^= n
    h1 = (h1 + h2) & MASK
    h2 = (h2 + h1) & MASK
    h1 = fmix(h1)
    h2 = fmix(h2)
    h1 = (h1 + h2) & MASK
    h2 = (h2 + h1) & MASK
    return h1, h2


def positions(key, m, k):
    h = list(murmur3_x64_128(key)) + list(murmur3_x64_128(key + b"\x01"))
    for i in range(k):
        yield ((h[i % 2] + i * h[2 + ((i + (i % 2)) % 4) // 2]) & MASK) % m


def build(m, k, keys):
    words = [0] * ((m + 63) // 64)
    for key in keys:
        for p in positions(key, m, k):
            words[p // 64] |= 1 << (p % 64)
    return struct.pack(">QQQ", m, k, m) + b"".join(struct.pack(">Q", w) for w in words)


def query(blob, key):
    m, k, length = struct.unpack_from(">QQQ", blob, 0)
    for p in positions(key, m, k):
        if p >= length:
            return False
        (w,) = struct.unpack_from(">Q", blob, 24 + 8 * (p // 64))
        if not (w >> (p % 64)) & 1:
            return False
    return True


def selftest():
    # Standard MurmurHash3_x64_128 vectors (seed 0), as (h1, h2).
    vectors = [
        (b"", (0, 0)),
        (b"hello", (0xCBD8A7B341BD9B02, 0x5B1E906A48AE1D19)),
        (b"The quick brown fox jumps over the lazy dog",
         (0xE34BBC7BBC071B6C, 0x7A433CA9C49A9347)),
    ]
    for data, want in vectors:
        got = murmur3_x64_128(data)
        if got != want:
            sys.exit("murmur3 mismatch for %r: %x %x" % (data, got[0], got[1]))
    print("ok")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "selftest":
        selftest()
    elif len(sys.argv) == 5 and sys.argv[1] == "build":
        keys = [line.strip().encode() for line in sys.stdin if line.strip()]
        with open(sys.argv[4], "wb") as f:
            f.write(build(int(sys.argv[2]), int(sys.argv[3]), keys))
    elif len(sys.argv) == 5 and sys.argv[1] == "buildq":
        members, _, probes = sys.stdin.read().partition("\n\n")
        blob = build(int(sys.argv[2]), int(sys.argv[3]),
                     [k.strip().encode() for k in members.splitlines() if k.strip()])
        with open(sys.argv[4], "wb") as f:
            f.write(blob)
        for key in members.splitlines() + probes.splitlines():
            key = key.strip()
            if key:
                print(key, 1 if query(blob, key.encode()) else 0)
    elif len(sys.argv) == 3 and sys.argv[1] == "query":
        blob = open(sys.argv[2], "rb").read()
        for line in sys.stdin:
            key = line.strip()
            if key:
                print(key, 1 if query(blob, key.encode()) else 0)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
