#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/<target>/ in the field-by-field
input format that fuzz/fuzz_input.h reads.  Run it again after a change of a
target's input layout; the files it writes are committed."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NULL = None


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def i32(v):
    return struct.pack("<i", v)


def s(text):
    """A length-led string; None is the null pointer."""
    if text is None:
        return u8(255)
    data = text.encode() if isinstance(text, str) else text
    assert len(data) < 255
    return u8(len(data)) + data


def record(client=51, rtype=0, job=7200, conn_type=1, conn=3600, interval=0,
           version="1.1", key="abc", context="xyz", tid=7, category=NULL,
           limit=0, tinterval=0):
    return (i32(client) + i32(rtype) + i32(job) + u32(conn_type) + i32(conn) +
            i32(interval) + s(version) + s(key) + s(context) + u32(tid) +
            s(category) + u32(limit) + u32(tinterval))


LEGACY = record()
EXTENDED = record(version="2.1", category="PIV", limit=200, tinterval=43200)
PERIODIC = record(client=200, rtype=1, job=0, conn=0, interval=31536000,
                  version="13.0", key="k" * 100, context="c", tid=0x80000007,
                  category="TIVAR_EPH", limit=0, tinterval=5)
EMPTY_KEY = record(version="2.2", key="", category=NULL, tinterval=5)
NULLS = record(version=NULL, key=NULL, context=NULL)
LONG = record(version="2.1" + "9" * 250, key="k" * 254, context="c" * 254,
              category="x" * 254, limit=201, tinterval=4)


def request_text():
    out = {}
    for i, rec in enumerate([LEGACY, EXTENDED, PERIODIC, EMPTY_KEY, NULLS, LONG]):
        out["download-%d" % i] = u8(0) + u16(1024) + u16(256) + rec
        out["cancel-%d" % i] = u8(1) + u16(49) + u16(17) + rec
    out["tiny-buffers"] = u8(0) + u16(0) + u16(1) + LONG
    return out


def download_rules():
    out = {}
    cases = {
        "legacy": LEGACY, "extended": EXTENDED, "periodic": PERIODIC,
        "empty-key": EMPTY_KEY, "long": LONG,
        "bounds": record(job=31536001, conn=299),
        "client200-empty": record(client=200, key="", context=""),
        "dropbox-14": record(version="14.07", category="UMB", tinterval=60),
        "negative": record(rtype=-1, interval=-5),
    }
    for name, rec in cases.items():
        for build in range(4):
            out["%s-%d" % (name, build)] = u8(build) + rec
        out[name + "-dropbox"] = u8(4 | 1) + rec
    return out


def digest_copy():
    stream = bytes(range(256)) * 2
    return {
        "keys": s("abc") + u16(len(stream)) + stream + bytes([1, 63, 64, 65, 200]) +
        u16(10) + u16(25) + b"x" * 25 + u16(40) + b"y" * 40 + u16(0) + u16(5) + u16(20) + u16(30),
        "empty": s("") + u16(0) + u16(0) + u16(0),
        "block": s("k" * 64) + u16(64) + b"z" * 64 + bytes([64]) +
        u16(25) + u16(10) + b"w" * 10 + u16(100) + b"v" * 100 + u16(30) + u16(0) + u16(70) + u16(70),
    }


TARGETS = {
    "request_text": request_text,
    "download_rules": download_rules,
    "digest_copy": digest_copy,
}


def main(names):
    for name in names or TARGETS:
        directory = os.path.join(HERE, "corpus", name)
        os.makedirs(directory, exist_ok=True)
        for old in os.listdir(directory):
            os.remove(os.path.join(directory, old))
        for seed, data in TARGETS[name]().items():
            with open(os.path.join(directory, seed), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
