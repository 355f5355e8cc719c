#!/usr/bin/python3
"""Device-gateway simulator for the front's device links.

It listens on 127.0.0.1 where the front expects its device gateway, accepts
any number of TCP links, and plays one terminal per link: the terminal is
identified by the MAC address in the link's login frame. Every frame the front
sends is checked byte by byte; anything that is not exactly what the front
must send is recorded as a violation. Replies are built from the terminal's
configuration, and faults can be injected per terminal or for all of them.
The codec here is written on its own from the protocol tables and shares
nothing with the front's C++ code.

Standard library only; run with /usr/bin/python3.

Command line
------------
    devsim.py [--port P] [--control-port C] [--port-file FILE]
              [--config FILE.json] [--terminals N --points K]
              [--accept-unknown] [--max-records N] [--verbose]

--max-records (default 500) bounds the frames kept per MAC in the received
and sent records, and the violations kept; older entries are dropped.

--port 0 / --control-port 0 pick free ports (the defaults are 1056 and 0).
The first two stdout lines are
    devsim listening 127.0.0.1:PORT
    devsim control 127.0.0.1:PORT
--port-file writes {"port": P, "control_port": C} once both are listening.
Both listeners are bound to 127.0.0.1 only.

Terminals
---------
--config FILE.json:
    {
      "accept_unknown": false,          # play a generated terminal for any MAC
      "terminals": [
        {
          "mac": "00:1A:2B:3C:4D:5E",   # any of - : or blanks as separators
          "points": [1, 2],             # cpu numbers, or objects {"cpu": 1, ...}
          "stat_time": "2024-03-05 14:00:00",   # default: now, whole minute
          "stat_time_step": 60,         # each time query answered this many
                                        # seconds later than the one before
          "real_time": "2024-03-05 14:07:09",   # default: now at each reply
          "stat_values": {"16": 220.5},         # per terminal, every point
          "real_values": {"0": 1.5},
          "version_text": "1:PQ-SIM,2:V1.6",
          "running_text": "1:2024-01-02 03:04:05,2:4523,3:512,4:2048",
          "login": "accept",            # accept | refuse | error | ignore | none
          "clock_reply": "ack",         # ack | nak
          "files": {"a.cfg": "text", "/etc/b.dat": {"hex": "0001"},
                    "big.bin": {"size": 3000}},  # generated: byte i = i % 251
          "dirs": ["/log"],             # directories that exist empty
          "dir_entries": {"/odd": [{"name": "../x", "kind": 1, "size": 9},
                                   {"name_hex": "b2e2cad42e636667"}]},
                                        # a listing served verbatim; name_hex
                                        # gives the name's raw bytes (GBK)
          "block_size": 1024,           # file bytes per 0x87 block, 1..65517
          "fixed_values": {"1": [1.0, 2.5]},    # group -> floats (0xA0 reply)
          "fixed_des": {"1": [{"ln": 257, "num": 1, "name": "U high",
                               "type": 1, "min": 0, "max": 300,
                               "default": 242, "unit": "kV"}]},
          "internal_values": [1, 2, 3],         # 0xA3 reply
          "internal_des": [{"name": "CT", "type": 1, "min": 0, "max": 100,
                            "default": 5, "unit": "A"}],   # 0xA4 kind 1
          "control_words": [{"name": "Trip", "enable": 1}], # 0xA4 kind 2
          "write_reply": "ack",         # ack | nak  (0x22 and 0x25)
          "write_reason": "000003",     # header bytes of that 0x41
          "replies": {"0x21": "hex body", "0x24": "hex body"}  # raw bodies
        }
      ]
    }
Defaults when a key is absent: a group that is a point of the terminal has
the fixed values [g + 0.5, 10g + 0.25, 100 + g, -1.5] and one description
per value {"ln": g*256 + 1, "num": i + 1, "name": "FV<g>-<i+1>", "type": 1,
"min": 0, "max": 1000, "default": i, "unit": "V"} (the first body byte of
the 0xA1 reply, the high byte of the first LN number, is the point); the
internal values are [1234, 5, 3] with the descriptions "CT ratio" (type 1,
100..50000, default 1234, "A"), "Switches A" (type 2, 0..65535, default 5),
"Switches B" (type 2, default 3); the control words are 16 per internal
value, "CW1", "CW2", ... with enable n % 2.
File paths split at "/": "/etc/b.dat" and "etc/b.dat" both lie in the
directory etc (listed by "/etc", "etc" or "etc/"); "" and "/" list the root.
A point object may carry its own "stat_values" and "real_values", which win
over the terminal's.

--terminals N --points K generates N terminals (added to any config) with MAC
02:00:00:00:HH:LL (HH:LL = i + 1, big-endian, for the i-th generated
terminal counted from 0) and points 1..K. With --accept-unknown a MAC that is
not configured gets a terminal with points 1..K (--points, default 4).

Measurement values are deterministic. For terminal index t (its position in
the list, config terminals first), cpu c and statistics part p, the raw
record fields are
    int32 16.16 field k (k = 0 at record offset 16):
        raw = ((t*131 + c*17 + p*7 + k) % 4000 + 1) * 16384   (value n/4)
    int16 field j (j = 0 at record offset 7388):
        raw = (t*131 + c*17 + p*7 + j) % 300 + 1
and real-time value i (0..808) is ((t*131 + c*17 + i) % 1000 + 1) / 4.
"stat_values" overrides them by record byte offset with the physical value:
offsets 16..7387 are sent as round(v*65536); 7388..7999 as round(v*100);
8000..8015 as round(v*10000); 8016..8033 as round(v*1000). A key "raw:OFF"
sends the integer as it is. "real_values" overrides real-time value i.
The functions stat_record() and real_values() compute the same values for a
test that wants to compare.

Replies
-------
login frame      -> 150-byte login reply: EB 90 EB 90, 8C 00, byte 8 = 1,
                    bytes 16..19 = 00 00 00 10 (accepted) / 00 (refused),
                    "KVRN" at 12, MAC at 20, checksum at 148, 16 at 149.
                    "error" sends byte 8 = 2, "ignore" byte 19 = 0x05,
                    "none" sends nothing.
0x8B             -> 0x27 with the statistics time.
0x8A cpu,part,t  -> eight 0x26 frames, frame number at frame offset 10, the
                    bodies joined give the 8034-byte record (cpu, part, t,
                    values); an unknown cpu is answered with zeros and
                    recorded as a violation, as is a time other than the
                    one the link's last 0x27 reply gave.
0x04 point,n     -> 0x84: point, packet n, 2 zero bytes, then packet 1: time
                    + 59 floats; packets 2..6: time + 150 floats (BE IEEE
                    singles). An unknown point is recorded as a violation
                    and answered with generated values.
Requests are answered only on a link whose login was accepted; a frame that
fails a check is recorded and never answered.
0x0E kind 1 / 2  -> 0x8E: two zero bytes then running_text / version_text.
0x86             -> 0x40 (or 0x41 with reason bytes 00 00 03).
0x20 group       -> 0xA0: group byte, then the group's floats (BE singles);
                    a group that is neither configured nor a point -> 0x41.
0x21             -> 0xA1: 96-byte records of the group of the link's last
                    0x20 request (first point when none): BE16 LN, BE16
                    number, name[66], BE16 type, BE float min, max, default,
                    unit[10], 2 zero bytes. No descriptions -> 0x41.
0x22 group,vals  -> 0x40, or with write_reply "nak" 0x41 whose header bytes
0x25 vals           are write_reason. Every write is recorded ("writes");
                    an accepted one becomes what a later 0x20 / 0x23 reads.
0x23             -> 0xA3 with the internal values as BE16.
0x24 kind 1      -> 0xA4: 34-byte records: 0, name[20], 0, BE16 type, min,
                    max, default, unit[4].
0x24 kind 2      -> 0xA4: 41-byte records: name[40], enable byte.
0x02 dir         -> 0x82: one 72-byte entry per child of dir, sorted by
                    name: BE32 kind (0 directory, 1 file), name[64], BE32
                    size; an unknown directory -> 0x41.
0x07 block,name  -> 0x87: BE32 block, BE32 block count, 6 zero bytes, then
                    block_size bytes of the file (the last block the rest);
                    unknown file or block past the count -> 0x41.
"replies" holds raw bodies that win over the generated 0x20..0x24 replies
("0x24" serves both kinds, "0x24:1" / "0x24:2" per kind).
Every reply carries three header bytes (frame offsets 9..11) before its body.

Faults
------
A fault is {"kind": K, "mac": MAC or "*", "on": [request codes], "count": N,
...params}. "on" lists the request codes whose replies it touches (0 or
"login" for the login reply, "push" for pushed frames); absent = all.
"count" makes it fire N times, then it is removed; absent = until cleared.
"block": N limits a fault to the reply to a 0x07 request for block N.
    split        each write goes out in pieces of "chunk" bytes (default 1),
                 "gap_ms" (default 2) apart
    coalesce     all frames of one reply in one write; a frame pushed while it
                 is set (with "push" in "on") waits and goes out in the same
                 write as the next reply
    garbage      "bytes" (hex, default "55 AA 00") written before the reply
    bad_length   length field of frame "frame" (1-based, default 1) plus
                 "delta" (default 1)
    bad_checksum checksum of frame "frame" (default 1) inverted
    drop         reply not sent; with "frame" only that frame is left out
    repeat       the whole reply written twice
    wrong_packet 0x84: packet number plus "delta" (default 1);
                 0x26: frame number of frame "frame" (default 1) plus delta;
                 0x87: block number field plus delta (data unchanged)
    skip_block   0x87: the reply to block N carries block N + 1 (number and
                 data), so block N is missing; not on the last block
    oversize     0x87: "extra" (default 16) bytes 0xEE appended to the
                 block, more data than the block count and size announce
                 (the block plus extra must stay within 65517 bytes)
    block_count  0x87: block count field set to "value", or plus "delta"
    delay        reply written "ms" milliseconds late
    silence      no reply (the link stays open and keeps reading)
    reset        first half of the first frame written, then the connection
                 is reset (RST)

Control API
-----------
JSON lines over TCP on the control port: one object per line in, one object
per line out ({"ok": true, ...} or {"ok": false, "error": text}).
    {"cmd": "status"}
        -> links, logged_in (MACs), terminals, violations (count)
    {"cmd": "received", "mac": M?}
        -> received: {MAC: [{"t", "code", "kind", "hex", "ok", "fields"?}]}
           ("fields" of a well-formed request: 0x07 block, name; 0x02 dir;
           0x20 group; 0x22 group, values; 0x24 kind; 0x25 values)
           ("code" is 0 for a login frame; frames of a link whose login is
           not yet known are kept under "?" + peer address)
    {"cmd": "sent", "mac": M?}
        -> sent: {MAC: [{"t", "req", "codes", "writes", "faults"}]}
           (req: request code, 0 for a login, "push"; codes: reply codes,
           "login" for a login reply; writes: byte count of each write)
    {"cmd": "violations"} -> violations: [{"t", "mac", "peer", "what", "hex"}]
    {"cmd": "fault_set", "fault": {...}} -> id
    {"cmd": "fault_clear", "id": N?, "mac": M?}  (neither: all)
    {"cmd": "push", "mac": M, "code": C, "payload": hex}
        framed with code C; payload = everything after the code (the three
        header bytes, then the body)
    {"cmd": "push", "mac": M, "raw": hex}       bytes as they are
    {"cmd": "push", "mac": M, "event": {"cpu", "time": "Y-m-d H:M:S.mmm",
        "code", "items": [[kind, value], ...], "count"?}}
        0x16 event-log report; each value is sent as 16.16 (value * 65536);
        "count" replaces the item count field only (an absurd count)
    {"cmd": "push", "mac": M, "wave": {"kind", "cpu", "name"}}
        0x17 waveform-file report
        -> sent (number of links written)
    {"cmd": "wave_event", "mac": M, "cpu": 1, "time": "Y-m-d H:M:S.mmm",
        "kind": 1, "upper": false, "dir": "", "base": name?,
        "trigger_offset_ms": 0, "pre_ms": 100, "file_type": "ASCII",
        "omit": [".dat"]?, "report_name": text?, "code": 1,
        "items": [[kind, value], ...]?, "count": N?,
        "push": "both" | "event" | "wave" | "none", "gap_ms": 0}
        one recorded event: puts its COMTRADE files on the terminal, base
        name "PQ<cpu>_YYYYMMDD_HHMMSS_mmm" (the digits before the first "_"
        are the point), under "dir" when given, ".cfg", ".dat" and with kind
        3 ".hdr" (upper case with "upper"), then pushes the 0x16 report
        (time, cpu, code, items; default items [[25, 100], [0, 45.5],
        [1, 0.125], [5, 2]]) and the 0x17 report (kind, cpu, report_name,
        default the .cfg name). The .cfg trigger line is the event time plus
        trigger_offset_ms, the start line pre_ms earlier, both
        dd/mm/yyyy,hh:mm:ss.uuuuuu right before the file-type line. "omit"
        leaves files out (their download gets 0x41); "base" may be any text
        ("../x"). The newest 300 such files are kept per terminal.
        -> files (names in report order), report, sent (frames written),
           event_time, cfg_start, cfg_trigger
    {"cmd": "files", "mac": M} -> files: {name: size} of the terminal
    {"cmd": "file_data", "mac": M, "name": N} -> data: the file's bytes (base64)
    {"cmd": "writes", "mac": M?}
        -> writes: {MAC: [{"t", "code": 0x22 | 0x25, "group" (0x22),
           "values", "accepted"}]}
    {"cmd": "set_values", "mac": M, ...terminal keys...} changes a terminal
        (stat_time, stat_values, real_values, version_text, running_text,
        login, clock_reply, files, dirs, fixed_values, write_reply, points
        ...); an unknown MAC is added
    {"cmd": "flood", "mac": M, "seconds": S, "code": C?, "event": {...}?}
        the link(s) of M write small valid frames (code C, default 0x40,
        no body; with "event", the event-report frame push sends for it) as
        fast as TCP takes them, for S seconds (at most 600), in writes of
        about 64 KiB; replies keep their frames whole between them
        -> flooding (number of links)
    {"cmd": "flooded"} -> flooded: {MAC: frames written by floods so far}
    {"cmd": "disconnect", "mac": M?}  closes the link(s) of M (or all)
    {"cmd": "reset"}  forgets records, writes, violations and faults
    {"cmd": "stop"}   ends the simulator
"""

import argparse
import asyncio
import base64
import datetime
import json
import os
import socket
import struct
import sys
import time

START = b"\xeb\x90"
END = 0x16
LOGIN_SIZE = 150
STAT_RECORD_SIZE = 8034
STAT_FRAMES = 8
INT32_FIELDS = (7388 - 16) // 4     # 16.16 fields after cpu, part, time
INT16_FIELDS = (8034 - 7388) // 2   # scaled 16-bit fields at the end
REAL_VALUES = 59 + 5 * 150


# ---------------------------------------------------------------- codec --

def checksum(data):
    return sum(data) & 0xFF


def build_frame(code, payload):
    """General frame: start, 00 00, BE16 length, 00 FF, code, payload, sum, 16."""
    payload = bytes(payload)
    body = bytes([code]) + payload
    return (START + b"\x00\x00" + struct.pack(">H", len(body)) + b"\x00\xff"
            + body + bytes([checksum(body), END]))


def build_reply(code, body, header=b"\x00\x00\x00"):
    return build_frame(code, bytes(header) + bytes(body))


def parse_mac(text):
    """Six MAC bytes from text with optional - : or blank separators; None if bad."""
    digits = "".join(ch for ch in str(text) if ch not in " -:")
    if len(digits) != 12:
        return None
    try:
        return bytes.fromhex(digits)
    except ValueError:
        return None


def mac_text(raw):
    return ":".join("%02X" % b for b in raw)


def norm_mac(text):
    raw = parse_mac(text)
    if raw is None:
        raise ValueError("bad MAC text: %r" % (text,))
    return mac_text(raw)


def login_reply(mac_raw, mode):
    frame = bytearray(LOGIN_SIZE)
    frame[0:4] = START + START
    frame[4:6] = struct.pack("<H", 140)
    frame[8] = 2 if mode == "error" else 1
    frame[12:16] = b"KVRN"
    frame[19] = {"accept": 0x10, "refuse": 0x00, "ignore": 0x05}.get(mode, 0)
    frame[20:26] = mac_raw
    frame[148] = checksum(frame[8:148])
    frame[149] = END
    return bytes(frame)


def parse_time(value, default=None):
    """'Y-m-d H:M:S[.mmm]' or a list -> (y, m, d, H, M, S, ms)."""
    if value is None:
        return default
    if isinstance(value, (list, tuple)):
        parts = [int(v) for v in value] + [0] * 7
        return tuple(parts[:7])
    text = str(value).strip()
    date_part, _, clock_part = text.partition(" ")
    y, mo, d = (int(v) for v in date_part.split("-"))
    secs, _, ms = (clock_part or "0:0:0").partition(".")
    h, mi, s = (int(v) for v in secs.split(":"))
    return (y, mo, d, h, mi, s, int((ms + "000")[:3]) if ms else 0)


def now_time(whole_minute=False):
    tm = time.localtime()
    return (tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
            0 if whole_minute else tm.tm_sec, 0)


def pack_tag_time(t):
    return struct.pack(">6H", *t[:6])


def frame_code(frame):
    """Function code of a frame for the records; "login" for a login frame."""
    if frame[2:4] == START:
        return "login"
    return frame[8] if len(frame) > 8 else None


def hexs(data):
    return bytes(data).hex(" ")


# ------------------------------------------------------ request checks --

def _zero(payload, start, end, what, problems):
    if any(payload[start:end]):
        problems.append("%s not zero: %s" % (what, hexs(payload[start:end])))


def _check_time_fields(payload, off, problems, leap_second=True):
    y, mo, d, h, mi, s = struct.unpack_from(">6H", payload, off)
    if not (1900 <= y <= 9999 and 1 <= mo <= 12 and 1 <= d <= 31 and h <= 23
            and mi <= 59 and s <= (60 if leap_second else 59)):
        problems.append("time fields out of range: %d-%d-%d %d:%d:%d"
                        % (y, mo, d, h, mi, s))
    return (y, mo, d, h, mi, s, 0)


def _name_field(payload, start, what, problems):
    field = payload[start:start + 128]
    nul = field.find(0)
    if nul >= 0:
        _zero(field, nul, len(field), what + " padding", problems)
        return field[:nul].decode("latin-1")
    return field.decode("latin-1")


def _fixed(size):
    return lambda n: n == size


def _chk_stat_time(p, probs):
    _zero(p, 0, 2, "payload", probs)


def _chk_stat_data(p, probs):
    _zero(p, 0, 3, "payload bytes 0-2", probs)
    part = struct.unpack_from(">H", p, 5)[0]
    if part > 3:
        probs.append("statistics part %d outside 0..3" % part)
    _check_time_fields(p, 7, probs, leap_second=False)


def _chk_realtime(p, probs):
    _zero(p, 0, 3, "payload bytes 0-2", probs)
    if not 1 <= p[4] <= 6:
        probs.append("packet number %d outside 1..6" % p[4])
    if p[5] != 1:
        probs.append("payload byte 5 is %d, not 1" % p[5])
    if p[6] != 1:
        probs.append("flag is %d, not 1" % p[6])


def _chk_file_block(p, probs):
    _zero(p, 0, 3, "payload bytes 0-2", probs)
    if struct.unpack_from("<I", p, 3)[0] == 0:
        probs.append("block number 0 (blocks count from 1)")
    _name_field(p, 7, "file name", probs)


def _chk_file_menu(p, probs):
    _zero(p, 0, 3, "payload bytes 0-2", probs)
    _name_field(p, 3, "directory name", probs)


def _chk_machine(p, probs):
    _zero(p, 0, 3, "payload bytes 0-2", probs)
    if p[3] not in (1, 2):
        probs.append("information kind %d is neither 1 nor 2" % p[3])
    _zero(p, 4, 10, "payload bytes 4-9", probs)


def _chk_group(p, probs):
    _zero(p, 0, 3, "payload bytes 0-2", probs)
    if not 1 <= p[3] <= 6:
        probs.append("group %d outside 1..6" % p[3])


def _chk_three_zero(p, probs):
    _zero(p, 0, 3, "payload", probs)


def _chk_inter_des(p, probs):
    if p[0] not in (1, 2):
        probs.append("kind %d is neither 1 nor 2" % p[0])
    _zero(p, 1, 3, "payload bytes 1-2", probs)


def _chk_clock(p, probs):
    _zero(p, 0, 3, "payload bytes 0-2", probs)
    _check_time_fields(p, 3, probs)


# code -> (name, payload-size rule, size text, field check)
REQUESTS = {
    0x8B: ("stat_time", _fixed(2), "2", _chk_stat_time),
    0x8A: ("stat_data", _fixed(19), "19", _chk_stat_data),
    0x04: ("realtime", _fixed(7), "7", _chk_realtime),
    0x07: ("file_block", _fixed(135), "135", _chk_file_block),
    0x02: ("file_menu", _fixed(131), "131", _chk_file_menu),
    0x0E: ("machine_info", _fixed(10), "10", _chk_machine),
    0x20: ("fixed_values", _fixed(4), "4", _chk_group),
    0x21: ("fixed_des", _fixed(3), "3", _chk_three_zero),
    0x22: ("set_fixed", lambda n: n >= 4 and (n - 4) % 4 == 0, "4+4k",
           _chk_group),
    0x23: ("inter_values", _fixed(3), "3", _chk_three_zero),
    0x24: ("inter_des", _fixed(3), "3", _chk_inter_des),
    0x25: ("set_inter", lambda n: n >= 3 and (n - 3) % 2 == 0, "3+2k",
           _chk_three_zero),
    0x86: ("set_clock", _fixed(15), "15", _chk_clock),
}
MAX_VARIABLE_PAYLOAD = 4 + 4 * 4096
MAX_BLOCK = 0xFFFF - 1 - 3 - 14     # the length field bounds a 0x87 frame


def check_login(frame):
    """Problems of a login frame (list of texts) and its MAC bytes."""
    probs = []
    if len(frame) != LOGIN_SIZE:
        probs.append("login frame of %d bytes, not 150" % len(frame))
        return probs, None
    if frame[4:6] != b"\x8c\x00":
        probs.append("login length field %s, not 8C 00" % hexs(frame[4:6]))
    _zero(frame, 6, 12, "login bytes 6-11", probs)
    if frame[12:16] != b"KVRN":
        probs.append("login bytes 12-15 are %s, not KVRN" % hexs(frame[12:16]))
    _zero(frame, 16, 20, "login bytes 16-19", probs)
    _zero(frame, 26, 148, "login bytes 26-147", probs)
    if frame[148] != checksum(frame[8:148]):
        probs.append("login checksum %02X, expected %02X"
                     % (frame[148], checksum(frame[8:148])))
    if frame[149] != END:
        probs.append("login end byte %02X, not 16" % frame[149])
    mac = bytes(frame[20:26])
    if not any(mac):
        probs.append("login frame carries no MAC")
        mac = None
    return probs, mac


def check_request(frame):
    """Problems of a general request frame (list of texts)."""
    probs = []
    if len(frame) < 11:
        return ["frame of %d bytes is too short" % len(frame)]
    if frame[2:4] != b"\x00\x00":
        probs.append("bytes 2-3 are %s, not 00 00" % hexs(frame[2:4]))
    length = struct.unpack_from(">H", frame, 4)[0]
    if length + 10 != len(frame):
        probs.append("length field %d does not match %d frame bytes"
                     % (length, len(frame)))
    if frame[6:8] != b"\x00\xff":
        probs.append("bytes 6-7 are %s, not 00 FF" % hexs(frame[6:8]))
    code = frame[8]
    payload = frame[9:-2]
    if frame[-2] != checksum(frame[8:-2]):
        probs.append("checksum %02X, expected %02X"
                     % (frame[-2], checksum(frame[8:-2])))
    if frame[-1] != END:
        probs.append("end byte %02X, not 16" % frame[-1])
    spec = REQUESTS.get(code)
    if spec is None:
        probs.append("function code %02X is not a request code" % code)
        return probs
    name, size_ok, size_text, fields = spec
    if not size_ok(len(payload)):
        probs.append("%s payload of %d bytes, expected %s"
                     % (name, len(payload), size_text))
        return probs
    fields(payload, probs)
    return probs


def request_fields(code, p):
    """Decoded fields of a checked request, kept with its record for tests."""
    if code == 0x07:
        return {"block": struct.unpack_from("<I", p, 3)[0],
                "name": _name_field(p, 7, "file name", [])}
    if code == 0x02:
        return {"dir": _name_field(p, 3, "directory name", [])}
    if code == 0x20:
        return {"group": p[3]}
    if code == 0x22:
        return {"group": p[3],
                "values": list(struct.unpack(">%df" % ((len(p) - 4) // 4), p[4:]))}
    if code == 0x24:
        return {"kind": p[0]}
    if code == 0x25:
        return {"values": list(struct.unpack(">%dH" % ((len(p) - 3) // 2), p[3:]))}
    return None


class Cutter:
    """Cuts the front's byte stream into frames; reports what it skips.

    Unlike the front's own cutter it resynchronises on the next EB 90 so
    that one bad frame does not hide the ones after it.
    """

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        """Returns a list of ("frame", bytes) and ("skip", bytes, why)."""
        self.buf += data
        out = []
        buf = self.buf
        while len(buf) >= 6:
            if buf[0:2] != START:
                nxt = buf.find(START, 1)
                cut = nxt if nxt > 0 else len(buf) - (1 if buf[-1] == 0xEB else 0)
                if cut == 0:
                    break
                out.append(("skip", bytes(buf[:cut]), "bytes before frame start"))
                del buf[:cut]
                continue
            if buf[2:4] == START:
                if len(buf) < LOGIN_SIZE:
                    break
                out.append(("frame", bytes(buf[:LOGIN_SIZE])))
                del buf[:LOGIN_SIZE]
                continue
            length = struct.unpack_from(">H", buf, 4)[0]
            if len(buf) >= 9 and self._length_impossible(buf[8], length):
                out.append(("skip", bytes(buf[:9]),
                            "length field %d impossible for code %02X"
                            % (length, buf[8])))
                del buf[:2]
                continue
            total = length + 10
            if length == 0 or len(buf) < total:
                if length == 0:
                    out.append(("skip", bytes(buf[:6]), "length field 0"))
                    del buf[:2]
                    continue
                break
            if buf[total - 1] != END:
                out.append(("skip", bytes(buf[:total]),
                            "no end byte where the length field puts it"))
                del buf[:2]
                continue
            out.append(("frame", bytes(buf[:total])))
            del buf[:total]
        return out

    @staticmethod
    def _length_impossible(code, length):
        spec = REQUESTS.get(code)
        if spec is None:
            return length - 1 > MAX_VARIABLE_PAYLOAD
        return not spec[1](length - 1) or length - 1 > MAX_VARIABLE_PAYLOAD


# ------------------------------------------------------------- values --

def _gen_stat_raw(t, cpu, part):
    base = t * 131 + cpu * 17 + part * 7
    int32 = [((base + k) % 4000 + 1) * 16384 for k in range(INT32_FIELDS)]
    int16 = [(base + j) % 300 + 1 for j in range(INT16_FIELDS)]
    return int32, int16


def _int16_scale(offset):
    if offset < 8000:
        return 100
    if offset < 8016:
        return 10000
    return 1000


def stat_record(index, cpu, part, when, overrides=None):
    """The 8034-byte statistics record of terminal `index` (see docstring)."""
    int32, int16 = _gen_stat_raw(index, cpu, part)
    for key, value in (overrides or {}).items():
        key = str(key)
        raw = key.startswith("raw:")
        off = int(key[4:] if raw else key, 0)
        if 16 <= off < 7388 and (off - 16) % 4 == 0:
            v = int(value) if raw else int(round(float(value) * 65536))
            int32[(off - 16) // 4] = max(-2**31, min(2**31 - 1, v))
        elif 7388 <= off < STAT_RECORD_SIZE and off % 2 == 0:
            v = int(value) if raw else int(round(float(value) * _int16_scale(off)))
            int16[(off - 7388) // 2] = max(-32768, min(32767, v))
        else:
            raise ValueError("no statistics field at offset %d" % off)
    return (struct.pack(">HH", cpu & 0xFFFF, part & 0xFFFF) + pack_tag_time(when)
            + struct.pack(">%di" % INT32_FIELDS, *int32)
            + struct.pack(">%dh" % INT16_FIELDS, *int16))


def real_values(index, cpu, overrides=None):
    """The 809 real-time values of terminal `index`, point `cpu`."""
    values = [((index * 131 + cpu * 17 + i) % 1000 + 1) / 4 for i in range(REAL_VALUES)]
    for key, value in (overrides or {}).items():
        values[int(key)] = float(value)
    return values


def real_packet_data(values, packet, when):
    if packet == 1:
        vals = values[0:59]
    else:
        start = 59 + 150 * (packet - 2)
        vals = values[start:start + 150]
    return pack_tag_time(when) + struct.pack(">%df" % len(vals), *vals)


def event_body(ev):
    """0x16 body; "count" (optional) replaces the item count field only."""
    t = parse_time(ev.get("time"), now_time())
    items = ev.get("items", [])
    count = int(ev.get("count", len(items))) & 0xFFFFFFFF
    body = struct.pack(">H7H", int(ev.get("cpu", 1)), *t)
    body += struct.pack(">HH4xI", 0, int(ev.get("code", 0)), count)
    for kind, value in items:
        body += struct.pack(">II", int(kind), int(round(float(value) * 65536)) & 0xFFFFFFFF)
    return body


def wave_body(wv):
    return bytes([int(wv.get("kind", 3)) & 0xFF, int(wv.get("cpu", 1)) & 0xFF]) \
        + str(wv.get("name", "")).encode("latin-1")


def pattern_bytes(size):
    """Generated file content: byte i is i % 251 (a prime period, so blocks
    of any power-of-two size differ and a misplaced block shows)."""
    period = bytes(range(251))
    return (period * (size // 251 + 1))[:size]


# --- device value records (big-endian on the wire) -----------------------

def _text_field(text, width):
    raw = str(text).encode("utf-8")[:width]
    return raw.ljust(width, b"\x00")


def fixed_des_record(r):
    """96-byte fixed-value description: LN, number, name[66], type, min, max,
    default (BE floats), unit[10], 2 reserved bytes."""
    return (struct.pack(">hh", int(r.get("ln", 0)), int(r.get("num", 0)))
            + _text_field(r.get("name", ""), 66)
            + struct.pack(">h3f", int(r.get("type", 0)), float(r.get("min", 0)),
                          float(r.get("max", 0)), float(r.get("default", 0)))
            + _text_field(r.get("unit", ""), 10) + bytes(2))


def internal_des_record(r):
    """34-byte internal fixed-value description: reserved, name[20], reserved,
    type, min, max, default (BE16), unit[4]."""
    return (b"\x00" + _text_field(r.get("name", ""), 20) + b"\x00"
            + struct.pack(">4H", int(r.get("type", 0)) & 0xFFFF, int(r.get("min", 0)) & 0xFFFF,
                          int(r.get("max", 0)) & 0xFFFF, int(r.get("default", 0)) & 0xFFFF)
            + _text_field(r.get("unit", ""), 4))


def control_word_record(r):
    """41-byte control word: name[40], enable byte."""
    return _text_field(r.get("name", ""), 40) + bytes([int(r.get("enable", 0)) & 0xFF])


def entry_name(entry):
    """The name of a configured directory entry: its text, or the raw bytes
    of "name_hex" (a device's own encoding, such as GBK)."""
    if "name_hex" in entry:
        return bytes.fromhex(entry["name_hex"])
    return entry["name"]


def dir_entry_record(name, kind, size):
    """72-byte directory entry: BE32 kind (0 directory), name[64], BE32 size."""
    raw = name if isinstance(name, bytes) else str(name).encode("utf-8")
    return (struct.pack(">I", int(kind) & 0xFFFFFFFF) + raw[:64].ljust(64, b"\x00")
            + struct.pack(">I", int(size) & 0xFFFFFFFF))


def default_fixed_values(group):
    return [group + 0.5, group * 10 + 0.25, 100.0 + group, -1.5]


def default_fixed_des(group, count):
    return [{"ln": (group << 8) | 1, "num": i + 1, "name": "FV%d-%d" % (group, i + 1),
             "type": 1, "min": 0, "max": 1000, "default": i, "unit": "V"}
            for i in range(count)]


DEFAULT_EVENT_ITEMS = [[25, 100.0], [0, 45.5], [1, 0.125], [5, 2]]
MAX_WAVE_FILES = 300
DEFAULT_INTERNAL_VALUES = [1234, 5, 3]
DEFAULT_INTERNAL_DES = [
    {"name": "CT ratio", "type": 1, "min": 100, "max": 50000, "default": 1234, "unit": "A"},
    {"name": "Switches A", "type": 2, "min": 0, "max": 65535, "default": 5, "unit": ""},
    {"name": "Switches B", "type": 2, "min": 0, "max": 65535, "default": 3, "unit": ""},
]


def default_control_words(count):
    return [{"name": "CW%d" % (n + 1), "enable": (n + 1) % 2} for n in range(count)]


# --- COMTRADE recordings ----------------------------------------------------

def _comtrade_stamp(dt):
    return dt.strftime("%d/%m/%Y,%H:%M:%S.%f")


def comtrade_recording(station, cpu, trigger, pre_ms=100, samples=20, rate=1000,
                       file_type="ASCII", with_hdr=False):
    """Text of a small COMTRADE recording: {".cfg": bytes, ".dat": bytes[, ".hdr"]}.

    trigger is a datetime (local time, microseconds allowed); the first
    sample lies pre_ms before it. The two time lines come right before the
    file-type line, as the format puts them.
    """
    start = trigger - datetime.timedelta(milliseconds=pre_ms)
    cfg = ["%s,%d,1999" % (station, cpu),
           "3,3A,0D",
           "1,Ua,A,,V,0.01,0,0,-32767,32767,1,1,P",
           "2,Ub,B,,V,0.01,0,0,-32767,32767,1,1,P",
           "3,Uc,C,,V,0.01,0,0,-32767,32767,1,1,P",
           "50",
           "1",
           "%d,%d" % (rate, samples),
           _comtrade_stamp(start),
           _comtrade_stamp(trigger),
           file_type,
           "1"]
    step_us = 1000000 // rate
    dat = []
    for n in range(samples):
        a = (n * 997) % 20000 - 10000
        dat.append("%d,%d,%d,%d,%d" % (n + 1, n * step_us, a, -a // 2, -(a - a // 2)))
    files = {".cfg": ("\r\n".join(cfg) + "\r\n").encode("ascii"),
             ".dat": ("\r\n".join(dat) + "\r\n").encode("ascii")}
    if with_hdr:
        files[".hdr"] = ("Recording of point %d at %s, station %s\r\n"
                         % (cpu, _comtrade_stamp(trigger), station)).encode("ascii")
    return files


# ------------------------------------------------------------ terminal --

DEFAULT_VERSION = "1:PQ-SIM,2:V1.6,3:2024-01-01"
DEFAULT_RUNNING = "1:2024-01-02 03:04:05,2:4523,3:512,4:2048,5:3,6:16,7:1,8:0,9:1,10:-67"


class Terminal:
    def __init__(self, index, cfg):
        self.index = index
        self.mac_raw = parse_mac(cfg["mac"])
        if self.mac_raw is None:
            raise ValueError("terminal %d: bad MAC %r" % (index, cfg["mac"]))
        self.mac = mac_text(self.mac_raw)
        self.cfg = {}
        self.points = {}
        self._cache = {}
        self.wave_files = {}     # files made by the wave_event command
        self.update(cfg)

    def update(self, cfg):
        """Applies changed keys; a change that cannot be served is refused whole."""
        cfg = dict(cfg)
        cfg.pop("mac", None)
        old_cfg, old_points = dict(self.cfg), self.points
        if "points" in cfg:
            pts = {}
            for p in cfg.pop("points"):
                p = {"cpu": p} if not isinstance(p, dict) else dict(p)
                pts[int(p["cpu"])] = p
            self.points = pts
        self.cfg.update(cfg)
        self._cache.clear()
        try:
            # Fail here, on the caller's command, rather than inside a reply.
            for cpu in self.points:
                self.stat_record(cpu, 0, (2000, 1, 1, 0, 0, 0, 0))
                self.real_values(cpu)
            self.stat_time()
            self.real_time()
            for name in self.cfg.get("files", {}):
                self.file_bytes(name)
            size = int(self.cfg.get("block_size", 1024))
            if not 1 <= size <= MAX_BLOCK:
                raise ValueError("block_size %d outside 1..%d" % (size, MAX_BLOCK))
            for group in self.points:
                self.fixed_values(group)
                self.fixed_des(group)
            self.internal_values()
            self.internal_des()
            self.control_words()
            for d, entries in self.cfg.get("dir_entries", {}).items():
                for e in entries:
                    dir_entry_record(entry_name(e), e.get("kind", 1), e.get("size", 0))
            if len(bytes.fromhex(self.cfg.get("write_reason", "000003"))) != 3:
                raise ValueError("write_reason is three header bytes")
        except Exception:
            self.cfg, self.points = old_cfg, old_points
            self._cache.clear()
            raise

    def stat_time(self):
        return parse_time(self.cfg.get("stat_time"), now_time(whole_minute=True))

    def next_stat_time(self):
        """The time of a statistics-time reply: stat_time, moved on by
        stat_time_step seconds for every reply before this one."""
        when = self.stat_time()
        step = int(self.cfg.get("stat_time_step", 0))
        if not step:
            return when
        n = self.stat_queries = getattr(self, "stat_queries", 0) + 1
        moved = datetime.datetime(*when[:6]) + datetime.timedelta(seconds=step * (n - 1))
        return (moved.year, moved.month, moved.day, moved.hour, moved.minute, moved.second) + tuple(when[6:])

    def real_time(self):
        return parse_time(self.cfg.get("real_time"), now_time())

    def _merged(self, cpu, key):
        merged = dict(self.cfg.get(key, {}))
        merged.update(self.points.get(cpu, {}).get(key, {}))
        return merged

    def stat_record(self, cpu, part, when):
        key = ("s", cpu, part)
        tail = self._cache.get(key)
        if tail is None:
            rec = stat_record(self.index, cpu, part, when, self._merged(cpu, "stat_values"))
            tail = self._cache[key] = rec[16:]
        return struct.pack(">HH", cpu & 0xFFFF, part & 0xFFFF) + pack_tag_time(when) + tail

    def real_values(self, cpu):
        key = ("r", cpu)
        vals = self._cache.get(key)
        if vals is None:
            vals = self._cache[key] = real_values(self.index, cpu,
                                                  self._merged(cpu, "real_values"))
        return vals

    def file_bytes(self, name):
        if name in self.wave_files:
            return self.wave_files[name]
        files = self.cfg.get("files", {})
        if name not in files:
            return None
        key = ("f", name)
        data = self._cache.get(key)
        if data is None:
            content = files[name]
            if isinstance(content, dict) and "size" in content:
                data = pattern_bytes(int(content["size"]))
            elif isinstance(content, dict):
                data = bytes.fromhex(content.get("hex", ""))
            else:
                data = str(content).encode("utf-8")
            self._cache[key] = data
        return data

    def file_names(self):
        return sorted(set(self.cfg.get("files", {})) | set(self.wave_files))

    def listing(self, dirname):
        """Entries of one directory as (name, kind, size), or None when the
        directory does not exist. Paths split at "/"; "" and "/" are the root."""
        raw = self.cfg.get("dir_entries", {})
        for key in (dirname, dirname.rstrip("/") or "/"):
            if key in raw:
                return [(entry_name(e), e.get("kind", 1), e.get("size", 0)) for e in raw[key]]
        want = [c for c in dirname.split("/") if c]
        entries = {}
        found = not want
        for path in self.file_names() + [d.rstrip("/") + "/" for d in self.cfg.get("dirs", [])]:
            comps = [c for c in path.split("/") if c]
            if comps[:len(want)] != want or len(comps) < len(want):
                continue
            found = True
            if len(comps) == len(want):
                continue
            child = comps[len(want)]
            if len(comps) == len(want) + 1 and not path.endswith("/"):
                entries[child] = (child, 1, len(self.file_bytes(path)))
            else:
                entries.setdefault(child, (child, 0, 0))
        if not found:
            return None
        return [entries[k] for k in sorted(entries)]

    def fixed_values(self, group):
        vals = self.cfg.get("fixed_values", {}).get(str(group))
        if vals is None:
            return default_fixed_values(group) if group in self.points else None
        return [float(v) for v in vals]

    def fixed_des(self, group):
        des = self.cfg.get("fixed_des", {}).get(str(group))
        if des is None:
            vals = self.fixed_values(group)
            return default_fixed_des(group, len(vals)) if vals is not None else None
        for r in des:
            fixed_des_record(r)
        return des

    def internal_values(self):
        vals = [int(v) for v in self.cfg.get("internal_values", DEFAULT_INTERNAL_VALUES)]
        struct.pack(">%dH" % len(vals), *vals)
        return vals

    def internal_des(self):
        des = self.cfg.get("internal_des", DEFAULT_INTERNAL_DES)
        for r in des:
            internal_des_record(r)
        return des

    def control_words(self):
        words = self.cfg.get("control_words")
        if words is None:
            words = default_control_words(16 * len(self.internal_values()))
        for r in words:
            control_word_record(r)
        return words


def generated_terminal_cfg(index, points):
    n = index + 1
    return {"mac": "02:00:00:00:%02X:%02X" % ((n >> 8) & 0xFF, n & 0xFF),
            "points": list(range(1, points + 1))}


# ------------------------------------------------------------ simulator --

class Simulator:
    def __init__(self, terminals, accept_unknown=False, max_records=500,
                 unknown_points=4, verbose=False):
        self.terminals = {}
        for cfg in terminals:
            term = Terminal(len(self.terminals), cfg)
            self.terminals[term.mac] = term
        self.accept_unknown = accept_unknown
        self.unknown_points = unknown_points
        self.max_records = max_records
        self.verbose = verbose
        self.links = set()
        self.received = {}
        self.sent = {}
        self.writes = {}         # MAC -> fixed-value / internal-value writes
        self.violations = []
        self.flooded = {}        # MAC -> frames written by "flood"
        self.faults = []
        self.next_fault_id = 1
        self.stopped = asyncio.Event()
        self.link_seq = 0

    def log(self, text):
        if self.verbose:
            print(text, file=sys.stderr, flush=True)

    def terminal_for(self, mac_raw):
        mac = mac_text(mac_raw)
        term = self.terminals.get(mac)
        if term is None and self.accept_unknown:
            cfg = {"mac": mac, "points": list(range(1, self.unknown_points + 1))}
            term = self.terminals[mac] = Terminal(len(self.terminals), cfg)
        return term

    def _append(self, store, key, entry):
        lst = store.setdefault(key, [])
        lst.append(entry)
        if len(lst) > self.max_records:
            del lst[:len(lst) - self.max_records]

    def record_received(self, key, entry):
        self._append(self.received, key, entry)

    def record_sent(self, key, entry):
        self._append(self.sent, key, entry)

    def record_write(self, key, entry):
        self._append(self.writes, key, entry)

    def violation(self, link, what, data=b""):
        entry = {"t": time.time(), "mac": link.mac or "", "peer": link.peer,
                 "what": what, "hex": hexs(data[:256])}
        self.violations.append(entry)
        if len(self.violations) > self.max_records:
            del self.violations[:len(self.violations) - self.max_records]
        print("devsim violation %s %s: %s" % (link.key(), link.peer, what),
              file=sys.stderr, flush=True)

    # faults -----------------------------------------------------------
    def add_fault(self, spec):
        spec = dict(spec)
        kind = spec.get("kind")
        if kind not in FAULT_KINDS:
            raise ValueError("unknown fault kind %r" % (kind,))
        mac = spec.get("mac", "*")
        spec["mac"] = "*" if mac == "*" else norm_mac(mac)
        on = spec.get("on")
        if on is not None:
            codes = set()
            for c in on:
                if c == "login":
                    codes.add(0)
                elif c == "push":
                    codes.add("push")
                else:
                    codes.add(int(c, 0) if isinstance(c, str) else int(c))
            spec["on"] = codes
        if "bytes" in spec:
            bytes.fromhex(spec["bytes"])
        spec["id"] = self.next_fault_id
        self.next_fault_id += 1
        self.faults.append(spec)
        return spec["id"]

    def clear_faults(self, fid=None, mac=None):
        keep = []
        for f in self.faults:
            drop = (fid is None or f["id"] == fid) and (mac is None or f["mac"] == norm_mac(mac))
            if not drop:
                keep.append(f)
        removed = len(self.faults) - len(keep)
        self.faults = keep
        return removed

    def take_faults(self, mac, req, block=None):
        """Active faults for this reply; counted ones are used up. A fault
        with "block" touches only the reply to a 0x07 request for that block."""
        found = {}
        for f in list(self.faults):
            if f["mac"] != "*" and f["mac"] != mac:
                continue
            if f.get("on") is not None and req not in f["on"]:
                continue
            if f.get("block") is not None and int(f["block"]) != block:
                continue
            found.setdefault(f["kind"], f)
            if f.get("count") is not None:
                f["count"] = int(f["count"]) - 1
                if f["count"] <= 0:
                    self.faults.remove(f)
        return found

    def links_of(self, mac):
        mac = norm_mac(mac) if mac else None
        return [l for l in self.links if mac is None or l.mac == mac]

    def reset(self):
        self.received.clear()
        self.sent.clear()
        self.writes.clear()
        self.violations.clear()
        self.faults.clear()
        for link in self.links:
            link.pending.clear()


FAULT_KINDS = {"split", "coalesce", "garbage", "bad_length", "bad_checksum", "drop",
               "repeat", "wrong_packet", "delay", "silence", "reset",
               "skip_block", "block_count", "oversize"}


class Link:
    def __init__(self, sim, reader, writer):
        self.sim = sim
        self.reader = reader
        self.writer = writer
        peer = writer.get_extra_info("peername") or ("?", 0)
        self.peer = "%s:%s" % (peer[0], peer[1])
        self.mac = None
        self.term = None
        self.cutter = Cutter()
        self.write_lock = asyncio.Lock()
        self.pending = []        # pushed frames held back by a coalesce fault
        self.last_stat_time = None
        self.last_group = None   # group of the last 0x20 request (0x21 names none)
        self.logged_in = False
        self.closed = False

    def key(self):
        return self.mac or "?" + self.peer

    async def run(self):
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sim.links.add(self)
        self.sim.log("devsim link from %s" % self.peer)
        try:
            while not self.closed:
                data = await self.reader.read(65536)
                if not data:
                    break
                for item in self.cutter.feed(data):
                    if item[0] == "skip":
                        self.sim.violation(self, item[2], item[1])
                        continue
                    try:
                        await self.handle(item[1])
                    except (ConnectionError, OSError):
                        raise
                    except Exception as exc:  # a simulator bug must show, not kill the link
                        self.sim.violation(self, "simulator error: %s: %s"
                                           % (type(exc).__name__, exc), item[1])
        except (ConnectionError, OSError):
            pass
        finally:
            self.closed = True
            self.sim.links.discard(self)
            if self.cutter.buf:
                self.sim.violation(self, "link closed inside a frame",
                                   bytes(self.cutter.buf))
            try:
                self.writer.close()
            except Exception:
                pass
            self.sim.log("devsim link %s closed" % self.key())

    async def handle(self, frame):
        now = time.time()
        if frame[2:4] == START:
            probs, mac_raw = check_login(frame)
            if mac_raw is not None:
                if self.mac and self.mac != mac_text(mac_raw):
                    probs.append("login for %s on the link of %s"
                                 % (mac_text(mac_raw), self.mac))
                self.mac = mac_text(mac_raw)
            self.sim.record_received(self.key(), {
                "t": now, "code": 0, "kind": "login", "hex": hexs(frame), "ok": not probs})
            for p in probs:
                self.sim.violation(self, p, frame)
            if probs:
                return          # a terminal does not answer a broken login
            self.term = self.sim.terminal_for(mac_raw)
            if self.term is None:
                self.sim.violation(self, "login for unknown MAC %s" % self.mac, frame)
                await self.send([login_reply(mac_raw, "refuse")], 0)
                return
            mode = self.term.cfg.get("login", "accept")
            self.logged_in = mode == "accept"
            if mode != "none":
                await self.send([login_reply(mac_raw, mode)], 0)
            return

        probs = check_request(frame)
        code = frame[8]
        spec = REQUESTS.get(code)
        entry = {"t": now, "code": code, "kind": spec[0] if spec else "unknown",
                 "hex": hexs(frame), "ok": not probs}
        if not probs:
            fields = request_fields(code, frame[9:-2])
            if fields:
                entry["fields"] = fields
        self.sim.record_received(self.key(), entry)
        for p in probs:
            self.sim.violation(self, p, frame)
        if probs:
            return
        if self.term is None:
            self.sim.violation(self, "request before a login", frame)
            return
        if not self.logged_in:
            self.sim.violation(self, "request on a link whose login was not accepted", frame)
            return
        payload = frame[9:-2]
        block = struct.unpack_from("<I", payload, 3)[0] if code == 0x07 else None
        faults = self.sim.take_faults(self.mac, code, block)
        frames = self.reply(code, payload, faults)
        if frames:
            await self.send(frames, code, faults)

    def reply(self, code, p, faults):
        term = self.term
        if code == 0x8B:
            when = term.next_stat_time()
            self.last_stat_time = when[:6]
            return [build_reply(0x27, pack_tag_time(when))]
        if code == 0x8A:
            cpu, part = struct.unpack_from(">HH", p, 3)
            when = struct.unpack_from(">6H", p, 7) + (0,)
            if cpu not in term.points:
                self.sim.violation(self, "statistics asked for unknown point %d" % cpu)
            elif self.last_stat_time is not None and when[:6] != self.last_stat_time:
                self.sim.violation(self, "statistics asked for %s, the device reported %s"
                                   % (when[:6], self.last_stat_time))
            if cpu in term.points:
                record = term.stat_record(cpu, part, when)
            else:
                record = struct.pack(">HH", cpu, part) + pack_tag_time(when) \
                    + bytes(STAT_RECORD_SIZE - 16)
            piece = -(-len(record) // STAT_FRAMES)
            return [build_reply(0x26, record[i * piece:(i + 1) * piece],
                                header=bytes([0, i + 1, 0]))
                    for i in range(STAT_FRAMES)]
        if code == 0x04:
            point, packet = p[3], p[4]
            if point not in term.points:
                self.sim.violation(self, "real-time data asked for unknown point %d" % point)
            data = real_packet_data(term.real_values(point), packet, term.real_time())
            return [build_reply(0x84, bytes([point, packet, 0, 0]) + data)]
        if code == 0x0E:
            text = term.cfg.get("running_text", DEFAULT_RUNNING) if p[3] == 1 \
                else term.cfg.get("version_text", DEFAULT_VERSION)
            return [build_reply(0x8E, b"\x00\x00" + text.encode("utf-8"))]
        if code == 0x86:
            if term.cfg.get("clock_reply", "ack") == "nak":
                return [build_reply(0x41, b"", header=b"\x00\x00\x03")]
            return [build_reply(0x40, b"")]
        if code in (0x22, 0x25):
            return self.write_reply(code, p)
        raw = self.raw_reply(code, p) if 0x20 <= code <= 0x24 else None
        if raw is not None:
            return raw
        if code == 0x20:
            group = p[3]
            self.last_group = group
            vals = term.fixed_values(group)
            if vals is None:
                return [build_reply(0x41, b"")]
            return [build_reply(0xA0, bytes([group]) + struct.pack(">%df" % len(vals), *vals))]
        if code == 0x21:
            group = self.last_group if self.last_group is not None \
                else min(term.points, default=1)
            des = term.fixed_des(group)
            if des is None:
                return [build_reply(0x41, b"")]
            return [build_reply(0xA1, b"".join(fixed_des_record(r) for r in des))]
        if code == 0x23:
            vals = [v & 0xFFFF for v in term.internal_values()]
            return [build_reply(0xA3, struct.pack(">%dH" % len(vals), *vals))]
        if code == 0x24:
            if p[0] == 1:
                body = b"".join(internal_des_record(r) for r in term.internal_des())
            else:
                body = b"".join(control_word_record(r) for r in term.control_words())
            return [build_reply(0xA4, body)]
        if code == 0x02:
            dirname = _name_field(p, 3, "directory name", [])
            entries = term.listing(dirname)
            if entries is None:
                return [build_reply(0x41, b"")]
            return [build_reply(0x82, b"".join(dir_entry_record(*e) for e in entries))]
        if code == 0x07:
            return self.file_block_reply(p, faults)
        return []

    def raw_reply(self, code, p):
        """A configured raw body ("replies") wins over the generated reply."""
        replies = self.term.cfg.get("replies", {})
        body = None
        if code == 0x24:
            body = replies.get("0x24:%d" % p[0])
        if body is None:
            body = replies.get("0x%02X" % code, replies.get("0x%02x" % code))
        if body is None:
            return None
        if code == 0x20:
            self.last_group = p[3]
        return [build_reply(0xA0 | (code & 0x0F), bytes.fromhex(body))]

    def write_reply(self, code, p):
        """0x22 / 0x25: records the written values, then 0x40 (and the values
        become what a later read returns) or 0x41 with the reason bytes."""
        term = self.term
        accepted = term.cfg.get("write_reply", "ack") != "nak"
        if code == 0x22:
            group = p[3]
            values = list(struct.unpack(">%df" % ((len(p) - 4) // 4), p[4:]))
            entry = {"t": time.time(), "code": code, "group": group, "values": values,
                     "accepted": accepted}
            if accepted:
                fixed = dict(term.cfg.get("fixed_values", {}))
                fixed[str(group)] = values
                term.cfg["fixed_values"] = fixed
        else:
            values = list(struct.unpack(">%dH" % ((len(p) - 3) // 2), p[3:]))
            entry = {"t": time.time(), "code": code, "values": values, "accepted": accepted}
            if accepted:
                term.cfg["internal_values"] = values
        self.sim.record_write(self.key(), entry)
        if accepted:
            return [build_reply(0x40, b"")]
        return [build_reply(0x41, b"", header=bytes.fromhex(
            term.cfg.get("write_reason", "000003")))]

    def file_block_reply(self, p, faults):
        term = self.term
        block = struct.unpack_from("<I", p, 3)[0]
        name = p[7:135].split(b"\x00", 1)[0].decode("latin-1")
        content = term.file_bytes(name)
        if content is None:
            return [build_reply(0x41, b"")]
        size = int(term.cfg.get("block_size", 1024))
        count = max(1, -(-len(content) // size))
        if block > count:
            return [build_reply(0x41, b"")]
        if "skip_block" in faults and block < count:
            block += 1          # the asked block is left out, the next one comes
        chunk = content[(block - 1) * size:block * size]
        if "oversize" in faults:
            chunk += b"\xee" * int(faults["oversize"].get("extra", 16))
        if "block_count" in faults:
            f = faults["block_count"]
            count = int(f["value"]) if "value" in f else count + int(f.get("delta", 1))
        return [build_reply(0x87, struct.pack(">II", block, count & 0xFFFFFFFF)
                            + bytes(6) + chunk)]

    async def send(self, frames, req, faults=None):
        """Writes a reply (list of frames) with the faults that apply to it."""
        sim = self.sim
        if faults is None:
            faults = sim.take_faults(self.mac, req)
        entry = {"t": time.time(), "req": req, "codes": [frame_code(f) for f in frames],
                 "writes": [], "faults": sorted(faults)}
        sim.record_sent(self.key(), entry)
        if "silence" in faults:
            return
        frames = [bytearray(f) for f in frames]
        if "drop" in faults:
            which = faults["drop"].get("frame")
            if which is None:
                return
            frames = [f for i, f in enumerate(frames) if i + 1 != int(which)]
        if "wrong_packet" in faults:
            f = faults["wrong_packet"]
            delta = int(f.get("delta", 1))
            for i, fr in enumerate(frames):
                if fr[8] == 0x84 and len(fr) > 13:
                    fr[13] = (fr[13] + delta) & 0xFF
                    self._fix_sum(fr)
                elif fr[8] == 0x26 and i + 1 == int(f.get("frame", 1)):
                    fr[10] = (fr[10] + delta) & 0xFF
                    self._fix_sum(fr)
                elif fr[8] == 0x87 and len(fr) >= 16 + 2:
                    old = struct.unpack_from(">I", fr, 12)[0]
                    struct.pack_into(">I", fr, 12, (old + delta) & 0xFFFFFFFF)
                    self._fix_sum(fr)
        if "bad_checksum" in faults:
            idx = int(faults["bad_checksum"].get("frame", 1)) - 1
            if 0 <= idx < len(frames):
                frames[idx][-2] ^= 0xFF
        if "bad_length" in faults:
            f = faults["bad_length"]
            idx = int(f.get("frame", 1)) - 1
            if 0 <= idx < len(frames):
                fr = frames[idx]
                if fr[2:4] == START:
                    fr[4:6] = struct.pack("<H", (140 + int(f.get("delta", 1))) & 0xFFFF)
                else:
                    old = struct.unpack_from(">H", fr, 4)[0]
                    fr[4:6] = struct.pack(">H", (old + int(f.get("delta", 1))) & 0xFFFF)
        if "repeat" in faults:
            frames = frames + [bytearray(f) for f in frames]
        if "garbage" in faults and frames:
            junk = bytes.fromhex(faults["garbage"].get("bytes", "55 AA 00"))
            frames[0] = bytearray(junk) + frames[0]
        if "delay" in faults:
            await asyncio.sleep(float(faults["delay"].get("ms", 1000)) / 1000)
        if "coalesce" in faults:
            writes = [b"".join(bytes(f) for f in self.pending + frames)]
        else:
            writes = [bytes(f) for f in frames]
            if self.pending and writes:
                writes[0] = b"".join(bytes(f) for f in self.pending) + writes[0]
        self.pending.clear()
        await self._write(writes, faults, entry)

    @staticmethod
    def _fix_sum(fr):
        fr[-2] = checksum(fr[8:-2])

    async def _write(self, writes, faults, entry):
        if self.closed:
            return
        async with self.write_lock:
            try:
                if "reset" in faults and writes:
                    first = writes[0]
                    half = first[:max(1, len(first) // 2)]
                    self.writer.write(half)
                    await self.writer.drain()
                    entry["writes"].append(len(half))
                    await asyncio.sleep(0.05)
                    self.abort()
                    return
                split = faults.get("split")
                for data in writes:
                    if split is None:
                        self.writer.write(data)
                        await self.writer.drain()
                        entry["writes"].append(len(data))
                        continue
                    chunk = max(1, int(split.get("chunk", 1)))
                    gap = float(split.get("gap_ms", 2)) / 1000
                    for i in range(0, len(data), chunk):
                        self.writer.write(data[i:i + chunk])
                        await self.writer.drain()
                        entry["writes"].append(len(data[i:i + chunk]))
                        await asyncio.sleep(gap)
            except (ConnectionError, OSError):
                self.closed = True

    def abort(self):
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.closed = True
        self.writer.transport.abort()

    async def flood(self, frame, seconds):
        """Writes `frame` over and over until `seconds` have passed or the
        link closes; whole frames only, so replies stay intact between."""
        chunk = frame * max(1, 65536 // len(frame))
        per_chunk = len(chunk) // len(frame)
        end = time.monotonic() + seconds
        try:
            while not self.closed and time.monotonic() < end:
                async with self.write_lock:
                    self.writer.write(chunk)
                self.sim.flooded[self.key()] = self.sim.flooded.get(self.key(), 0) + per_chunk
                await self.writer.drain()
        except (ConnectionError, OSError):
            pass

    async def push(self, frame):
        faults = self.sim.take_faults(self.mac, "push")
        if "coalesce" in faults:
            self.pending.append(bytearray(frame))
            self.sim.record_sent(self.key(), {"t": time.time(), "req": "push",
                                              "codes": [frame_code(frame)], "writes": [],
                                              "faults": ["coalesce"]})
            return
        entry = {"t": time.time(), "req": "push", "codes": [frame_code(frame)],
                 "writes": [], "faults": sorted(faults)}
        self.sim.record_sent(self.key(), entry)
        if "silence" in faults or "drop" in faults:
            return
        await self._write([bytes(frame)], faults, entry)


# ---------------------------------------------------------- control API --

class Control:
    def __init__(self, sim):
        self.sim = sim

    async def serve(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    req = json.loads(line)
                    if not isinstance(req, dict):
                        raise ValueError("a request is a JSON object")
                    res = await self.dispatch(req)
                    res = dict(ok=True, **res)
                except Exception as exc:  # every bad command gets its answer
                    res = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
                writer.write((json.dumps(res) + "\n").encode())
                await writer.drain()
                if res.get("stopping"):
                    self.sim.stopped.set()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    def _by_mac(self, store, mac):
        if mac:
            key = norm_mac(mac)
            return {key: store.get(key, [])}
        return store

    async def dispatch(self, req):
        sim = self.sim
        cmd = req.get("cmd")
        if cmd == "status":
            logged = sorted({l.mac for l in sim.links if l.logged_in})
            return {"links": len(sim.links), "logged_in": logged,
                    "terminals": len(sim.terminals), "violations": len(sim.violations)}
        if cmd == "received":
            return {"received": self._by_mac(sim.received, req.get("mac"))}
        if cmd == "sent":
            return {"sent": self._by_mac(sim.sent, req.get("mac"))}
        if cmd == "violations":
            return {"violations": sim.violations}
        if cmd == "writes":
            return {"writes": self._by_mac(sim.writes, req.get("mac"))}
        if cmd == "files":
            term = self._terminal(req["mac"])
            return {"files": {n: len(term.file_bytes(n)) for n in term.file_names()}}
        if cmd == "file_data":
            term = self._terminal(req["mac"])
            if req["name"] not in term.file_names():
                raise ValueError("no file %r" % req["name"])
            return {"data": base64.b64encode(term.file_bytes(req["name"])).decode()}
        if cmd == "wave_event":
            return await self.wave_event(req)
        if cmd == "fault_set":
            return {"id": sim.add_fault(req["fault"])}
        if cmd == "fault_clear":
            return {"removed": sim.clear_faults(req.get("id"), req.get("mac"))}
        if cmd == "push":
            return {"sent": await self.push(req)}
        if cmd == "set_values":
            mac = norm_mac(req["mac"])
            changes = {k: v for k, v in req.items() if k not in ("cmd", "mac")}
            term = sim.terminals.get(mac)
            if term is None:
                changes.setdefault("points", [])
                term = sim.terminals[mac] = Terminal(len(sim.terminals),
                                                     dict(changes, mac=mac))
            else:
                term.update(changes)
            return {"mac": mac}
        if cmd == "flood":
            code = req.get("code", 0x40)
            code = int(code, 0) if isinstance(code, str) else int(code)
            seconds = min(600.0, max(0.0, float(req["seconds"])))
            links = [l for l in sim.links_of(req["mac"]) if not l.closed]
            frame = (build_reply(0x16, event_body(req["event"])) if "event" in req
                     else build_frame(code, b"\x00\x00\x00"))
            for l in links:
                l.flood_task = asyncio.ensure_future(l.flood(frame, seconds))
            return {"flooding": len(links)}
        if cmd == "flooded":
            return {"flooded": dict(sim.flooded)}
        if cmd == "disconnect":
            links = sim.links_of(req.get("mac"))
            for l in links:
                l.closed = True
                l.writer.close()
            return {"closed": len(links)}
        if cmd == "reset":
            sim.reset()
            return {}
        if cmd == "stop":
            return {"stopping": True}
        raise ValueError("unknown command %r" % (cmd,))

    def _terminal(self, mac):
        term = self.sim.terminals.get(norm_mac(mac))
        if term is None:
            raise ValueError("no terminal %s" % norm_mac(mac))
        return term

    async def _push_frame(self, mac, frame):
        links = [l for l in self.sim.links_of(mac) if not l.closed]
        for l in links:
            await l.push(frame)
        return len(links)

    async def wave_event(self, req):
        """Makes one recorded event: its COMTRADE files on the terminal and,
        as asked, the 0x16 event report and the 0x17 waveform-file report."""
        term = self._terminal(req["mac"])
        cpu = int(req.get("cpu", 1))
        t = parse_time(req.get("time"), now_time())
        when = datetime.datetime(*t[:6], microsecond=t[6] * 1000)
        trigger = when + datetime.timedelta(milliseconds=float(req.get("trigger_offset_ms", 0)))
        kind = int(req.get("kind", 1))
        upper = bool(req.get("upper", False))
        base = req.get("base") or "PQ%d_%s_%03d" % (cpu, when.strftime("%Y%m%d_%H%M%S"), t[6])
        folder = str(req.get("dir", "")).rstrip("/")
        stem = folder + "/" + base if folder else base
        rec = comtrade_recording("SIM" + term.mac.replace(":", ""), cpu, trigger,
                                 pre_ms=int(req.get("pre_ms", 100)),
                                 file_type=str(req.get("file_type", "ASCII")),
                                 with_hdr=kind == 3)
        omit = {str(e).lower() for e in req.get("omit", [])}
        names = []
        for ext in sorted(rec, key=[".cfg", ".dat", ".hdr"].index):
            name = stem + (ext.upper() if upper else ext)
            names.append(name)
            if ext not in omit:
                term.wave_files[name] = rec[ext]
        while len(term.wave_files) > MAX_WAVE_FILES:
            del term.wave_files[next(iter(term.wave_files))]
        report = req.get("report_name", names[0])
        event = {"cpu": cpu, "time": t, "code": int(req.get("code", 1)),
                 "items": req.get("items", DEFAULT_EVENT_ITEMS)}
        if "count" in req:
            event["count"] = req["count"]
        push = req.get("push", "both")
        sent = 0
        if push in ("both", "event"):
            sent += await self._push_frame(term.mac, build_reply(0x16, event_body(event)))
            if push == "both" and req.get("gap_ms"):
                await asyncio.sleep(float(req["gap_ms"]) / 1000)
        if push in ("both", "wave"):
            sent += await self._push_frame(term.mac, build_reply(0x17, wave_body(
                {"kind": kind, "cpu": cpu, "name": report})))
        return {"files": names, "report": report, "sent": sent,
                "event_time": "%04d-%02d-%02d %02d:%02d:%02d.%03d" % t,
                "cfg_start": _comtrade_stamp(trigger - datetime.timedelta(
                    milliseconds=int(req.get("pre_ms", 100)))),
                "cfg_trigger": _comtrade_stamp(trigger)}

    async def push(self, req):
        if "raw" in req:
            frame = bytes.fromhex(req["raw"])
        elif "event" in req:
            frame = build_reply(0x16, event_body(req["event"]))
        elif "wave" in req:
            frame = build_reply(0x17, wave_body(req["wave"]))
        else:
            code = req["code"]
            code = int(code, 0) if isinstance(code, str) else int(code)
            frame = build_frame(code, bytes.fromhex(req.get("payload", "")))
        return await self._push_frame(req["mac"], frame)


# ---------------------------------------------------------------- main --

def load_terminals(args):
    cfgs = []
    accept_unknown = args.accept_unknown
    if args.config:
        with open(args.config, encoding="utf-8") as fh:
            conf = json.load(fh)
        cfgs.extend(conf.get("terminals", []))
        accept_unknown = accept_unknown or bool(conf.get("accept_unknown"))
    for i in range(args.terminals):
        cfgs.append(generated_terminal_cfg(i, args.points))
    return cfgs, accept_unknown


async def amain(args):
    cfgs, accept_unknown = load_terminals(args)
    sim = Simulator(cfgs, accept_unknown=accept_unknown, max_records=args.max_records,
                    unknown_points=args.points, verbose=args.verbose)

    async def on_link(reader, writer):
        await Link(sim, reader, writer).run()

    server = await asyncio.start_server(on_link, "127.0.0.1", args.port, backlog=1024,
                                        limit=1 << 20)
    control = Control(sim)
    # A pushed frame of the largest length is 131 kB of hex on one line.
    cserver = await asyncio.start_server(control.serve, "127.0.0.1", args.control_port, limit=1 << 20)
    port = server.sockets[0].getsockname()[1]
    cport = cserver.sockets[0].getsockname()[1]
    print("devsim listening 127.0.0.1:%d" % port, flush=True)
    print("devsim control 127.0.0.1:%d" % cport, flush=True)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as fh:
            json.dump({"port": port, "control_port": cport}, fh)
        os.replace(args.port_file + ".tmp", args.port_file)
    await sim.stopped.wait()
    server.close()
    cserver.close()
    for l in list(sim.links):
        l.closed = True
        l.writer.close()
    print("devsim stopped", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description="device-gateway simulator (127.0.0.1 only)")
    ap.add_argument("--port", type=int, default=1056)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--config")
    ap.add_argument("--terminals", type=int, default=0,
                    help="generate this many terminals")
    ap.add_argument("--points", type=int, default=4,
                    help="points of each generated terminal")
    ap.add_argument("--accept-unknown", action="store_true",
                    help="play a generated terminal for any MAC that logs in")
    ap.add_argument("--max-records", type=int, default=500,
                    help="records kept per MAC (received, sent) and violations")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    try:
        asyncio.run(amain(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
