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


# --- dataset: a board cut from one input -----------------------------------
FILES = ["SYSDAT1", "MCONF", "FAREA", "USERS", "SUP", "IDX", "ALIAS"]


def dataset(name, missing=0, options=0, conferences=3, file_areas=1, users=4,
            cuts=(0,) * 7, entry=0, conference=1, delta=1, pool=None):
    if pool is None:
        # Queued words of 1 and 2 and opaque bytes, in a pool of odd length
        # so that records differ from one another.
        pool = bytes([1, 0, 7, 7, 7, 7, 7, 7, 3, 0, 2, 0, 9, 1, 0, 65, 66, 0, 1])
    data = bytes([missing, options, conferences, file_areas, users])
    data += bytes(c & 0xFF for c in cuts)
    data += bytes([entry, conference]) + struct.pack("<h", delta) + pool
    put("dataset", name, data)


def whole_board(name, conferences, file_areas, users, aliases=False, missing=0, cuts=(0,) * 7,
                entry=0, conference=1, delta=1, seed=1):
    """A whole board in the pool, file after file, as the target fills the
    files from it: sorted indexes whose record numbers name existing users,
    queued words of 0, 1, 2 and 0x0100, conference names and networks with
    their NUL and names that fill their field."""
    state = [seed]

    def rand(n):
        state[0] = (state[0] * 1103515245 + 12345) & 0x7FFFFFFF
        return state[0] % n

    sysdat1 = bytearray((i * 7 + 3) & 0xFF for i in range(256))
    sysdat1[157:159] = struct.pack("<H", 1 if aliases else 0)
    mconf = b""
    for c in range(1, conferences + 1):
        record = bytearray(rand(256) for _ in range(256))
        title = (b"Conference %d" % c) if c % 5 else b"N" * 41  # no NUL before the network
        record[20:20 + len(title)] = title
        if c % 5:
            record[20 + len(title)] = 0
        net = b"Net%d" % (c % 3)
        record[61:61 + len(net) + 1] = net + b"\0"
        mconf += bytes(record)
    farea = bytes(rand(256) for _ in range(1280 * file_areas))
    users_dat = b""
    for u in range(1, users + 1):
        record = bytearray(rand(256) for _ in range(256))
        record[181:185] = struct.pack("<I", u * 3)
        users_dat += bytes(record)
    sup = b""
    for u in range(1, users + 1):
        for c in range(1, conferences + 1):
            queued = [0, 1, 1, 2, 0x0100][rand(5)]
            sup += struct.pack("<H", queued) + bytes(rand(256) for _ in range(6))
            sup += struct.pack("<h", [0, 5, 32767, -3][rand(4)])
        sup += b"".join(struct.pack("<H", rand(65536)) for _ in range(file_areas))
    keys = sorted(1000 + 7 * u + rand(5) * 100000 * u for u in range(users))
    idx = b"".join(struct.pack("<Ih", k, 1 + i) for i, k in enumerate(keys))
    alias_keys = sorted(0x80000000 + 11 * u + rand(1 << 20) * 64 for u in range(users))
    alias = b"".join(struct.pack("<Ih", k, users - i) for i, k in enumerate(alias_keys))
    pool = bytes(sysdat1) + mconf + farea + users_dat + sup + idx + alias
    dataset(name, missing=missing, options=0, conferences=conferences, file_areas=file_areas,
            users=users, cuts=cuts, entry=entry, conference=conference, delta=delta, pool=pool)


whole_board("whole-board", 8, 2, 12, entry=3, conference=2, delta=4)
whole_board("whole-board-aliases", 6, 1, 9, aliases=True, entry=5, conference=6, delta=-7, seed=2)
whole_board("whole-board-names-fill-their-field", 10, 0, 5, entry=1, conference=5, seed=3)
whole_board("whole-board-counter-at-top", 4, 3, 10, entry=7, conference=3, delta=32767, seed=4)
whole_board("whole-board-sup-short", 5, 2, 8, cuts=(0, 0, 0, 0, -9, 0, 0), entry=7, seed=5)
whole_board("whole-board-alias-missing", 5, 2, 8, aliases=True, missing=1 << 6, seed=6)

dataset("board")
dataset("board-sorted-index-update", options=1, entry=2, conference=2, delta=5)
dataset("board-counter-clamped-at-zero", options=1, conference=1, delta=-32768)
dataset("board-counter-clamped-at-top", options=1, conference=3, delta=32767)
dataset("board-update-conference-out-of-range", options=1, conference=4)
dataset("board-aliases-on", options=1 | 4)
dataset("board-aliases-on-alias-missing", missing=1 << 6, options=4)
dataset("board-all-zero", pool=b"")
dataset("board-all-ff", pool=b"\xff")
dataset("board-empty", conferences=0, file_areas=0, users=0)
dataset("board-users-only", conferences=0, file_areas=0, users=5)
dataset("board-no-file-areas", file_areas=0)
dataset("board-no-conferences", conferences=0)
for k, file in enumerate(FILES):
    dataset("missing-" + file, missing=1 << k)
    cut = [0] * 7
    cut[k] = -1
    dataset("short-by-one-" + file, cuts=cut)
    cut[k] = 1
    dataset("long-by-one-" + file, cuts=cut)
    cut[k] = -128
    dataset("cut-" + file, cuts=cut)


# --- textreader: load size, how, filler, then the text ---------------------
def text(name, body, chunk=0, line_room=0, filler=None):
    how = 0 if line_room == 0 else (1 | ((line_room - 1) << 1))
    head = bytes([chunk, how]) + (bytes([filler]) if chunk & 1 else b"")
    put("textreader", name, head + body)


CR, LF, EOF_ = b"\r", b"\n", b"\x1a"
text("crlf", b"one" + CR + LF + b"two" + CR + LF)
text("crlf-split-by-every-load", b"one" + CR + LF + b"two" + CR + LF, chunk=0)
text("cr-run-then-lf", b"a" + CR * 3 + LF + b"b", chunk=2)
text("cr-then-letter", b"a" + CR + b"x" + CR + CR + b"y", chunk=2)
text("cr-at-end", b"end" + CR)
text("crs-then-ctrl-z", b"a" + CR + CR + EOF_ + b"never")
text("lf-cr-letter", LF + CR + b"x")
text("ctrl-z-in-the-middle", b"before" + EOF_ + b"after" + CR + LF)
text("long-cr-run", CR * 5000 + LF + CR * 3000 + b"x", chunk=0)
text("empty", b"")
text("lines-of-seven-in-room-five", b"abcdefg" + LF + b"hi", line_room=5)
text("lines-room-one", b"abc" + LF, line_room=1)
text("lines-crlf", (b"line" + CR + LF) * 20 + b"last", chunk=6, line_room=16)
text("full-chunk-small-text", b"ab" + CR + LF, chunk=1, filler=0)
text("nul-bytes", b"a\x00b" + CR + b"\x00" + LF)
# Filler 253 x 121 = 30613 bytes, then 106 more: the CR is the last byte of
# the first full 30720-byte chunk and its LF the first of the next.
text("cr-lf-across-full-chunks", b"y" * 106 + CR + LF + b"tail" + CR, chunk=1, filler=253)
text("cr-run-across-full-chunks", b"y" * 100 + CR * 40 + LF + b"z", chunk=1, filler=253)


# --- config: the configuration file itself ---------------------------------
TWELVE = [b"Our Board", b"QUEUE.LST", b"@CLS@", b"@PAUSE@"] + [b"@X%d" % k for k in range(1, 9)]
put("config", "twelve-lines-lf", b"\n".join(TWELVE) + b"\n")
put("config", "twelve-lines-crlf", b"\r\n".join(TWELVE) + b"\r\n")
put("config", "last-line-without-lf", b"\n".join(TWELVE))
put("config", "long-lines", b"T" * 50 + b"\n" + b"N" * 79 + b"\n" + b"C" * 120 + b"\n" + b"P\n" + b"123456\n")
put("config", "cr-inside-a-line", b"Ti\rtle\r\nout\r.lst\n")
put("config", "ctrl-z-ends-the-file", b"title\nname\n\x1aclear\npause\n")
put("config", "empty-lines", b"\n\n\n\n\n")
put("config", "fewer-lines", b"just a title\n")
put("config", "percent-signs", b"100%\n%s%n.LST\n%d\n%%\n%n%n\n")
put("config", "empty", b"")
put("config", "nul-and-high-bytes", b"a\x00b\xff\n\x00\n\xb0\xb1\xb2\xdb\xdc\n")
put("config", "cr-only-last-line", b"title\n\r\r")


# --- view: flags (colour 1, terminal 2, pauses 4), rows, columns, the cut
# (two bytes, little-endian), then the display file --------------------------
def view(name, body, flags=0, rows=0, columns=80, cut=0):
    put("view", name, bytes([flags, rows, columns]) + struct.pack("<H", cut) + body)


view("plain-text", b"Hello\r\nWorld\r\n")
view("colours-cut-in-a-code", b"@X1EHi@X0Cthere\r\n", flags=1, cut=3)
view("cr-lf-cut-between", b"a\r\nb\r\n", flags=1, cut=2)
view("clear-on-a-terminal", b"@X1F@CLS@a@CLS@", flags=3)
view("clear-as-a-rule", b"a\r\n@X4E@CLS@b", flags=1)
view("pauses-and-paging", b"".join(b"L%02d\r\n" % i for i in range(40)) + b"@PAUSE@x",
     flags=7, rows=25, columns=80)
view("pause-past-column-74", b"x" * 75 + b"@PAUSE@y", flags=4, columns=40)
view("narrow-terminal", b"y" * 200, flags=7, rows=3, columns=7)
view("wrap-and-tab", b"x" * 79 + b"\t" + b"z" * 90, cut=80)
view("markup-and-references", b"<script>alert('&')</script>\"", flags=1)
view("every-byte", bytes(range(256)), flags=7, rows=5, columns=33, cut=100)
view("codes-cut-at-the-end", b"abc@X1", flags=1)
view("empty", b"")
