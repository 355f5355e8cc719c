"""What the event-report cache of an installation holds on disk, read as the
next start reads it: the journal files (<owner>.<n>.journal: records of
magic, length, crc32 and body; a "gone" record cancels the reports of its
event up to its number) and the files of one report each (*.txt)."""

import json
import struct
import zlib

MAGIC = 0x51564A31
HEADER = struct.Struct("<III")


def journal_records(data):
    """(kind, seq, event, terminal, text) of every record that checks out."""
    at = 0
    while at + HEADER.size <= len(data):
        magic, length, crc = HEADER.unpack_from(data, at)
        body = data[at + HEADER.size:at + HEADER.size + length]
        if magic != MAGIC or len(body) != length or zlib.crc32(body) != crc:
            at += 1
            continue
        kind = body[0]
        seq = struct.unpack_from("<Q", body, 1)[0]
        p = 9
        (n,) = struct.unpack_from("<H", body, p)
        event = body[p + 2:p + 2 + n].decode("utf-8", "replace")
        p += 2 + n
        (n,) = struct.unpack_from("<H", body, p)
        terminal = body[p + 2:p + 2 + n].decode("utf-8", "replace")
        p += 2 + n
        (n,) = struct.unpack_from("<I", body, p)
        text = body[p + 4:p + 4 + n].decode("utf-8", "replace")
        yield kind, seq, event, terminal, text
        at += HEADER.size + length


def cached_reports(qvvr_dir):
    """event -> the report (parsed JSON) the cache holds for it on disk."""
    newest = {}   # event -> (seq, text)
    gone = {}
    for path in sorted(qvvr_dir.glob("*.journal"), key=lambda p: int(p.name.split(".")[-2])):
        for kind, seq, event, _terminal, text in journal_records(path.read_bytes()):
            if kind == 2:
                gone[event] = max(gone.get(event, 0), seq)
            elif seq >= newest.get(event, (0, None))[0]:
                newest[event] = (seq, text)
    out = {event: json.loads(text) for event, (seq, text) in newest.items() if seq > gone.get(event, 0)}
    for path in qvvr_dir.glob("*.txt"):
        parts = path.name[:-4].split(".")
        seq = int(parts[-1]) if len(parts) >= 3 and parts[-1].isdigit() else 0
        event = parts[0]
        if seq >= newest.get(event, (0, None))[0] and seq > gone.get(event, 0):
            try:
                out[event] = json.loads(path.read_text())
            except (OSError, ValueError):
                continue
    return out
