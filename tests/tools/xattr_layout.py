#!/usr/bin/python3
"""Independent oracle for the metadata attribute layouts and location hashes.

Usage:
  xattr_layout.py v2 LOC32 SHA256HEX CTIME SIZE INODE PTIME MAGIC(0|1) LEADHEX
  xattr_layout.py v3 LOC64 SHA256HEX SIZE INODE PTIME MAGIC(0|1) LEADHEX KEYHEX
  xattr_layout.py loc PATHHEX          -> "<crc32> <xxh3_64>" of the path's bytes
Prints the record as lower-case hex. The v3 MAC comes from `b3sum --keyed`.
"""
import struct
import subprocess
import sys
import tempfile
import zlib


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    if kind == "v2":
        loc, sha, ctime, size, inode, ptime, magic, lead = args
        lead = bytes.fromhex(lead)
        rec = struct.pack("<BI32sqqQqBB", 2, int(loc), bytes.fromhex(sha), int(ctime),
                          int(size), int(inode), int(ptime), int(magic), len(lead)) + lead
        print(rec.hex())
    elif kind == "v3":
        loc, sha, size, inode, ptime, magic, lead, key = args
        lead = bytes.fromhex(lead)
        body = struct.pack("<BQ32sqQqBB", 3, int(loc), bytes.fromhex(sha), int(size),
                           int(inode), int(ptime), int(magic), len(lead)) + lead
        with tempfile.NamedTemporaryFile() as f:
            f.write(body)
            f.flush()
            out = subprocess.run(["b3sum", "--keyed", "--no-names", f.name],
                                 input=bytes.fromhex(key), capture_output=True, check=True)
        print(body.hex() + out.stdout.decode().split()[0])
    elif kind == "loc":
        import xxhash
        data = bytes.fromhex(args[0])
        print(zlib.crc32(data), xxhash.xxh3_64_intdigest(data))
    else:
        sys.exit("unknown kind")


if __name__ == "__main__":
    main()
