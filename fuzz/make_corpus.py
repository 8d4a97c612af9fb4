#!/usr/bin/env python3
"""Writes the starting corpora of fuzz/corpus/<target>/ in the field-by-field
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


def ctrl(mtype, status=0, fname="k", http="", length=0, tid=7, client=51):
    """One 532-byte control message."""
    return struct.pack("<IiI256s8s248siI", mtype, client, status & 0xFFFFFFFF,
                       fname.encode(), b"", http.encode(), length, tid)


def socket_stream():
    # First byte: bit 0 bodies into a file, bit 1 the connection ends after
    # the input.  Then operations: the app's bytes, and the client's calls
    # between them (see Op in fuzz/socket_stream_fuzz.cpp).  Most inputs
    # leave the agent alive, so that it serves the next one; those that end
    # it keep every way an agent ends, the client's ends during a send and
    # the app's answers during an upload among them.
    body = bytes(range(256)) * 6
    mem, file_mode, mem_end = u8(0), u8(1), u8(2)

    def peer(data):
        return u8(0) + u16(len(data)) + data

    def start(entry):
        return u8(1) + u8(entry)

    def cancel(entry):
        return u8(2) + u8(entry)

    def upload_mem(length, flags, pattern_id):
        """flags: bit 0 a plain buffer (else a debug log), bit 1 a negative length."""
        return u8(3) + u16(length) + u8(flags) + u8(pattern_id)

    def upload_file(which):
        """0 empty, 1 small, 2 big (larger than the socket takes), 3 missing."""
        return u8(4) + u8(which)

    def post(event):
        return u8(5) + u8(event)

    def finalize(report):
        return u8(5) + u8(0x80 | report)

    def status(which):
        return u8(6) + u8(which)

    drain = u8(7)
    return {
        "memory-mix": mem + peer(ctrl(11, 200, "abc", "HTTP/1.1 200", 5) + b"hello" +
                                 ctrl(13, 701, "abc", "wait") + ctrl(12, 700) + ctrl(7, 465) +
                                 ctrl(6, 704) + ctrl(6, 705) + ctrl(14) + ctrl(16, 3)),
        "memory-periodic": mem + peer(ctrl(4, 404, "p", length=len(body)) + body +
                                      ctrl(10, 200, "p", "ok", 1) + b"x"),
        "file-body": file_mode + peer(ctrl(5, 200, "f1", length=len(body)) + body),
        "file-escape": file_mode + peer(ctrl(5, 200, "../x", length=3) + b"abc"),
        "file-empty": file_mode + peer(ctrl(11, 200, "e", length=0)),
        "cut-record": mem_end + peer(ctrl(7, 699)[:300]),
        "cut-body": mem_end + peer(ctrl(5, 200, "b", length=2000) + body[:700]),
        "disabled": mem + peer(ctrl(7, 703) + ctrl(15)),
        "upload-accepted": file_mode + peer(ctrl(5, 200, "f2", length=4) + b"data" + ctrl(18, 202)),
        "upload-failed": mem + peer(ctrl(18, 500)),
        "nodata-statuses": mem + peer(b"".join(ctrl(7, st) for st in (462, 469, 470, 702, 703, 704))),
        "downloads-answered": mem + start(0) + start(1) + start(2) + start(3) + cancel(3) +
        start(4) + start(5) + cancel(5) + drain +
        peer(ctrl(11, 200, "abc", "HTTP/1.1 200", 5) + b"hello" + ctrl(14, 0, "p11")) +
        status(0) + status(1) + status(2),
        "upload-then-answer": mem + upload_mem(3000, 0, 5) + drain + peer(ctrl(18, 202)),
        "answer-during-upload": mem + upload_mem(20000, 1, 9) + peer(ctrl(18, 202)) + start(0),
        "upload-big": mem + upload_mem(20000, 1, 4) + start(1) + drain + upload_mem(100, 0, 6),
        "download-during-upload": mem + upload_file(2) +
        peer(ctrl(5, 200, "d", length=10) + b"0123456789") + drain + start(0) + drain,
        "file-uploads": file_mode + upload_file(0) + upload_file(1) + upload_file(2) + drain +
        peer(ctrl(5, 200, "f3", length=4) + b"data"),
        "abort-during-upload": mem + upload_mem(30000, 0, 1) + post(7) + start(0) + cancel(1) +
        upload_file(1) + status(0) + post(8),
        "finish-during-sends": mem + b"".join(start(i % 4) for i in range(12)) + post(8) +
        upload_file(1) + status(1),
        "finalize-report": mem + start(1) + drain + peer(ctrl(13, 701, "k", "wait")) + finalize(1),
        "finalize-silent": mem + upload_file(2) + finalize(0),
        "missing-file": mem + upload_file(3) + start(0),
        "missing-file-behind-upload": mem + upload_mem(20000, 1, 2) + upload_file(3) +
        peer(ctrl(7, 703)) + drain,
        "negative-length": mem + upload_mem(10, 2, 0) + upload_mem(10, 0, 0),
        "events": mem + post(0) + post(1) + post(9) + post(2),
        "receive-end-posted": mem + peer(ctrl(7, 465)) + post(6) + start(0),
        "connection-end-during-upload": mem_end + upload_mem(20000, 0, 3),
        "abort-in-record": mem_end + peer(ctrl(7, 699)[:300]) + post(7),
        "abort-in-body": mem_end + peer(ctrl(5, 200, "b", length=2000) + body[:700]) + post(7),
        # Ends that land while a send waits for the app, with requests
        # queued behind it: some that would fail at their sender, an
        # upload, a completion posted.
        "finish-behind-cut-upload": mem + upload_mem(30000, 0, 1) + post(5) + upload_file(3) +
        finalize(0),
        "abort-behind-downloads": mem + b"".join(start(i % 4) for i in range(12)) +
        upload_mem(10, 2, 0) + post(7),
        "completion-behind-upload": mem + upload_mem(30000, 1, 7) + post(6) + post(8),
        "answer-with-upload-behind": mem + b"".join(start(i % 4) for i in range(12)) +
        upload_mem(100, 0, 2) + peer(ctrl(7, 465)),
        "connection-end-upload-behind": mem_end + b"".join(cancel(i % 4) for i in range(12)) +
        upload_file(1),
        "upload-answered-then-finish": mem + upload_mem(30000, 0, 3) + peer(ctrl(18, 202)) +
        finalize(0),
    }


def dropbox_scan():
    regular, directory, link_out, link_in = 0, 1, 2, 3
    key_name, own, other_answer, writing = 0x80, 0x40, 0xC0, 0x20

    def files(*entries):
        return u8(len(entries)) + b"".join(u8(how) + s(name) + s(body) for how, name, body in entries)

    def scan(kind, key, tid, status, other, *entries):
        return u8(kind) + s(key) + u32(tid) + i32(status) + u8(other) + files(*entries)

    return {
        "success": scan(0, "key1", 7, 0, 0, (regular | own, "7-200", "HTTP/1.1 200 OK"),
                        (regular | key_name, "", "downloaded bytes")),
        "success-legacy": scan(3, "abc", 7, 0, 0, (regular, "51-1.1-abc-7-200", "ignored"),
                               (regular, "abc", "legacy body"), (regular, "51-1.1-abc.req", "r")),
        "no-file-yet": scan(1, "key2", 9, 0, 0, (regular | own, "9-200", "")),
        "cancel": scan(2, "key3", 3, 0, 0, (regular | own, "3-cancel-200", ""),
                       (regular | own, "3-404", "later")),
        "failures": scan(0, "key4", 4, 0, 0, (regular | own, "4-404", "a"),
                         (regular | own, "4-462", "b"), (regular, "a-b", "stray")),
        "progress": scan(1, "key5", 5, 700, 0, (regular | own, "wait-5-701", ""),
                         (regular | own, "retry-5-703", "")),
        "other-key": scan(0, "key6", 6, 0, 0, (regular, "51-2.1-other-6-200", "x"),
                          (regular, "other", "not ours")),
        "periodic-beside-immediate": scan(0, "key7", 7, 0, 4, (regular | other_answer, "3-200", "p"),
                                          (regular | own, "7-200", "i"),
                                          (regular | key_name, "", "immediate bytes")),
        "cancel-of-immediate": scan(0, "key8", 8, 0, 3, (regular | other_answer, "3-cancel-200", ""),
                                    (regular | key_name, "", "cancelled")),
        "being-written": scan(0, "key9", 9, 0, 0, (regular | own | writing, "9-200", ""),
                              (regular | key_name, "", "bytes")),
        "links": scan(3, "canary", 1, 200, 0, (link_out, "canary", ""), (link_out, "x-1-200", "1"),
                      (link_in, "51-1.1-canary.req", ""), (directory, "d-1-200", "")),
        "dir-named-key": scan(0, "key10", 8, 200, 0, (directory | key_name, "", "")),
        "null-key": scan(0, None, 1, 0, 0, (regular, "51-2.1-k-1-200", "")),
        "prefix-only": scan(0, "key11", 9, 0, 0, (regular | own, "9-200", ""),
                            (regular | key_name, "more", "not the name")),
    }


def upload_meta():
    def upload(zone, client, file_id, debug, data_type, code, seq, attrs, negative, length, data):
        kind = u8(1) if debug else u8(0) + i32(data_type)
        return (u8(zone) + i32(client) + i32(file_id) + kind + i32(code) + i32(seq) +
                bytes(attrs) + u8(0 if negative else 1) + i32(length) + data)

    return {
        "debug-log": upload(1, 51, 7, True, 0, 3, 42, [1, 2, 3], False, 0, b"d" * 100),
        "plain": upload(2, 200, -9, False, 1, 0, 0, [0, 0, 0], False, 0, bytes(range(256))),
        "empty": upload(0, 0, 0, True, 0, -1, -1, [255, 255, 255], False, 0, b""),
        "negative": upload(5, 51, 1, True, 0, 0, 0, [0, 0, 0], True, -5, b"abc"),
        "zones": upload(8, 51, 2147483647, True, 0, 0x7FFFFFFF, 1, [9, 8, 7], False, 0, b"z" * 2000),
    }


TARGETS = {
    "upload_meta": upload_meta,
    "dropbox_scan": dropbox_scan,
    "socket_stream": socket_stream,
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
        for input_name, data in TARGETS[name]().items():
            with open(os.path.join(directory, input_name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
