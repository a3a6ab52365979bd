#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small input that reaches one path worth keeping: the inputs
the fuzzer starts from, and the cases the corpus replay test runs in every
build. Run it again after changing an input format; files that the fuzzer
added to a corpus (named by their hash) are left alone.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# --- msgindex: flags, four keys, then the index file -----------------------
def index_record(key, filler=0):
    return bytes([filler] * 8) + struct.pack("<i", key) + bytes([filler] * 4)


def msgindex(name, sort, keys, records, tail=b""):
    data = bytes([1 if sort else 0]) + struct.pack("<4i", *keys)
    data += b"".join(index_record(k, i & 0xFF) for i, k in enumerate(records)) + tail
    put("msgindex", name, data)


msgindex("five-keys", True, [30, 10, 15, 55], [10, 20, 30, 40, 50])
msgindex("five-keys-between", True, [5, 25, 45, 50], [10, 20, 30, 40, 50])
msgindex("one-record", True, [7, 6, 8, 7], [7])
msgindex("equal-keys", True, [2, 1, 3, 4], [1, 2, 2, 2, 2, 2, 3])
msgindex("signed-keys", True, [-5, -1, 0, 3], [-1, 0, 3])
msgindex("partial-record", True, [10, 20, 30, 0], [10, 20], tail=b"\x01" * 8)
msgindex("empty-index", True, [0, 1, -1, 2**31 - 1], [])
msgindex("short-of-one-record", False, [0, 1, 2, 3], [], tail=b"\x07" * 15)
msgindex("out-of-order", False, [30, 10, 50, 25], [50, 10, 40, 20, 30])
msgindex("extreme-keys", True, [-2**31, 2**31 - 1, 0, -1], [-2**31, -1, 0, 2**31 - 1])
msgindex("many-records", True, [777, 0, 5000, 1],
         list(range(0, 4000, 16)))
