#!/usr/bin/env python3
"""The Queue List as a sysop would write it in plain Python.

This is the peer that bench/run times against `zarn`: a straightforward
reader of the same board, standard library only, no locks and no sharing
checks. It is started like `zarn`, in the directory that holds SYSDAT2.DAT,
with an optional configuration file, and writes the same report, so bench/run
can also check that both programs produce the same bytes.

    peer_queuelist.py [CONFIG]

The board's paths are DOS paths: backslashes become slashes, a drive letter
"X:" is taken from $ZARN_DRIVE_X (or dropped, the path then being taken from
the filesystem root), and each name is looked up ignoring case when the exact
name does not exist.
"""

import os
import struct
import sys

CONFERENCE_RECORD = 256
FILE_AREA_RECORD = 1280
USER_RECORD = 256
ENTRY = 10


def host_path(board_path, directory=False):
    """Turns a DOS path from the board's data (a directory's when
    `directory`, else a file's) into a host path."""
    path = board_path.replace("\\", "/")
    if len(path) >= 2 and path[1] == ":":
        rest = path[2:].lstrip("/")
        drive = os.environ.get("ZARN_DRIVE_" + path[0].upper())
        if drive:
            return os.path.join(drive, rest)
        # The drive's root: the nearest ancestor of the current directory
        # under which the path's directories exist.
        wanted = rest if directory else os.path.dirname(rest)
        here = os.getcwd()
        while wanted:
            if os.path.isdir(os.path.join(here, wanted)):
                return os.path.join(here, rest)
            if here == "/":
                break
            here = os.path.dirname(here)
        return "/" + rest
    return path


def find(directory, name):
    """The entry `name` of `directory`, matched ignoring case if need be."""
    exact = os.path.join(directory, name)
    if os.path.exists(exact):
        return exact
    try:
        for entry in os.listdir(directory):
            if entry.lower() == name.lower():
                return os.path.join(directory, entry)
    except OSError:
        pass
    return exact


def text_at(record, offset, limit):
    """The NUL-terminated text at `offset`, read within `limit` bytes."""
    field = record[offset:offset + limit]
    end = field.find(b"\0")
    return field if end < 0 else field[:end]


def load_settings(name):
    """Twelve lines: title, report name, clear code, pause code, colours 1-8."""
    settings = {"title": b"", "output": b"QUEUE.LST", "clear": b"@CLS@",
                "pause": b"@PAUSE@", "colours": [b""] * 8}
    try:
        with open(name, "rb") as f:
            data = f.read()
    except OSError:
        return settings, False
    data = data.split(b"\x1a", 1)[0].replace(b"\r", b"")
    lines = data.split(b"\n")
    if data.endswith(b"\n"):
        lines.pop()
    lines = [line[:78] for line in lines[:12]]
    lines += [None] * (12 - len(lines))
    if lines[0] is not None:
        settings["title"] = lines[0][:39]
    if lines[1] is not None:
        settings["output"] = lines[1][:80]
    if lines[2] is not None:
        settings["clear"] = lines[2]
    if lines[3] is not None:
        settings["pause"] = lines[3]
    for k in range(8):
        if lines[4 + k] is not None:
            settings["colours"][k] = lines[4 + k][:4]
    return settings, True


def centred(text):
    return b" " * (39 - len(text) // 2) + text + b"\r\n"


def main(argv):
    config_given = len(argv) > 1
    settings = load_settings(argv[1])[0] if config_given else load_settings("")[0]
    colours = settings["colours"] if config_given else [b""] * 8

    with open(find(".", "SYSDAT2.DAT"), "rb") as f:
        home = host_path(text_at(f.read(256), 0, 256).decode("latin-1"), directory=True)
    mwork = find(home, "MWORK")

    conferences = os.path.getsize(find(mwork, "MCONF.DAT")) // CONFERENCE_RECORD
    file_areas = 0
    if os.path.exists(find(mwork, "FAREA.DAT")):
        file_areas = os.path.getsize(find(mwork, "FAREA.DAT")) // FILE_AREA_RECORD
    users = os.path.getsize(find(mwork, "USERS.DAT")) // USER_RECORD
    record_size = conferences * ENTRY + file_areas * 2

    # The count: every user's record once, every conference's queued word.
    counts = [0] * conferences
    entry = struct.Struct("<H8x")
    with open(find(mwork, "USERS.SUP"), "rb") as sup:
        for user in range(users):
            sup.seek(user * record_size)
            record = sup.read(record_size)
            if len(record) < record_size:
                sys.stdout.write("Disk read error: USERS.SUP")
                return 1
            part = memoryview(record)[:conferences * ENTRY]
            for j, (queued,) in enumerate(entry.iter_unpack(part)):
                if queued == 1:
                    counts[j] += 1

    out = []
    if config_given:
        out.append(settings["clear"] + b"\r\n")
    out.append(colours[0] + centred(b"Queue List"))
    if config_given:
        out.append(colours[1] + centred(b"for"))
        out.append(colours[2] + centred(settings["title"]))
    out.append(b"\r\n")
    out.append(b" %sConf #     %sConference                               %sNetwork"
               b"            %s# Users\r\n" % tuple(colours[4:8]))
    out.append(colours[3] + b"-" * 80 + b"\r\n")
    with open(find(mwork, "MCONF.DAT"), "rb") as mconf:
        for i in range(1, conferences + 1):
            record = mconf.read(CONFERENCE_RECORD)
            name = text_at(record, 20, 41)
            network = text_at(record, 61, CONFERENCE_RECORD - 61)
            out.append(b"  %s%-6d    %s%-40s %s%-19s %s%-5d\r\n" % (
                colours[4], i, colours[5], name, colours[6], network,
                colours[7], counts[i - 1]))
    out.append(b"\r\n\r\n")
    if config_given:
        out.append(settings["pause"])
    with open(host_path(settings["output"].decode("latin-1")), "wb") as report:
        report.write(b"".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
