"""The device-gateway simulator, driven by a small client of its own.

The client below builds its frames by hand from the protocol's byte examples
and shares no code with tools/devsim.py, so a fault in the simulator's codec
cannot hide behind the same fault here.
"""

import socket
import struct
import time

import pytest

from devsim_client import DevSim, DevSimError

# Short tests around one module-wide simulator/program: kept on one worker
# (pytest-xdist --dist loadgroup), so it is set up once.
pytestmark = pytest.mark.xdist_group("test_devsim")

MAC = "00:1a:2B-3c 4d5E"                   # separators anywhere, mixed case
MAC_BYTES = bytes.fromhex("00 1A 2B 3C 4D 5E")
MAC_REFUSED = "00:1A:2B:3C:4D:5F"
STAT_TIME_QUERY = bytes.fromhex("EB 90 00 00 00 03 00 FF 8B 00 00 8B 16")
# Statistics time 2024-03-05 14:00:00 after three header bytes; sum 0x12C -> 2C.
STAT_TIME_REPLY = bytes.fromhex("EB 90 00 00 00 10 00 FF 27 00 00 00"
                                "07 E8 00 03 00 05 00 0E 00 00 00 00 2C 16")
CLOCK_PAYLOAD = bytes.fromhex("00 00 00 07 E8 00 03 00 05 00 0E 00 07 00 09")  # 2024-03-05 14:07:09
RUNNING = "1:2024-01-02 03:04:05,2:4523,3:512,4:2048"
VERSION = "1:PQ,2:V1.6"

CONFIG = {"terminals": [
    {"mac": MAC, "points": [1, 2], "stat_time": "2024-03-05 14:00:00",
     "real_time": "2024-03-05 14:07:09",
     "stat_values": {"16": 220.5, "7388": 1.25, "8000": 0.5, "8016": 2.5},
     "real_values": {"0": 230.25, "59": 5.5, "808": 7.75},
     "running_text": RUNNING, "version_text": VERSION},
    {"mac": MAC_REFUSED, "points": [1], "login": "refuse"},
]}


# ------------------------------------------------------- the test client --

def frame(code, payload):
    body = bytes([code]) + payload
    return (b"\xeb\x90\x00\x00" + struct.pack(">H", len(body)) + b"\x00\xff"
            + body + bytes([sum(body) & 0xFF, 0x16]))


def login_frame(mac_bytes):
    f = bytearray(150)
    f[0:4] = b"\xeb\x90\xeb\x90"
    f[4:6] = b"\x8c\x00"
    f[12:16] = b"KVRN"
    f[20:26] = mac_bytes
    f[148] = sum(f[8:148]) & 0xFF
    f[149] = 0x16
    return bytes(f)


def stat_part_request(cpu, part, t):
    return frame(0x8A, bytes(3) + struct.pack(">HH6H", cpu, part, *t))


def realtime_request(point, packet):
    return frame(0x04, bytes([0, 0, 0, point, packet, 1, 1]))


def assert_valid(f):
    """General reply frame: start, zeros, length, 00 FF, checksum, end."""
    assert f[0:4] == b"\xeb\x90\x00\x00"
    assert struct.unpack(">H", f[4:6])[0] + 10 == len(f)
    assert f[6:8] == b"\x00\xff"
    assert f[-2] == sum(f[8:-2]) & 0xFF
    assert f[-1] == 0x16


def cut(data):
    """Frames of a clean byte stream (login replies are 150 bytes)."""
    frames = []
    while len(data) >= 6:
        size = 150 if data[2:4] == b"\xeb\x90" else struct.unpack(">H", data[4:6])[0] + 10
        if len(data) < size:
            break
        frames.append(data[:size])
        data = data[size:]
    return frames, data


class Wire:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, data):
        self.sock.sendall(data)

    def read(self, want=None, quiet=0.3, limit=5.0):
        """Bytes until `want` bytes are in, or until the link is quiet."""
        data = b""
        end = time.monotonic() + limit
        while time.monotonic() < end and (want is None or len(data) < want):
            self.sock.settimeout(quiet if want is None else end - time.monotonic())
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        return data

    def expect(self, want):
        """`want` bytes, plus whatever else arrives before the link is quiet."""
        data = self.read(want)
        return data + self.read(quiet=0.2)

    def frames(self, want=None):
        frames, rest = cut(self.read(want) if want is None else self.expect(want))
        assert rest == b""
        return frames

    def login(self, mac_bytes=MAC_BYTES):
        self.send(login_frame(mac_bytes))
        return self.read(150)

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def sim():
    with DevSim(CONFIG) as s:
        yield s


@pytest.fixture
def wire(sim):
    sim.reset()
    w = Wire(sim.port)
    assert w.login()[19] == 0x10
    yield w
    w.close()


# ----------------------------------------------------------------- tests --

@pytest.mark.parametrize("mac_bytes, byte19, violation", [
    (MAC_BYTES, 0x10, None),
    (bytes.fromhex("001A2B3C4D5F"), 0x00, None),
    (bytes.fromhex("0A0B0C0D0E0F"), 0x00, "unknown MAC"),
], ids=["accepted", "refused", "unknown"])
def test_login_reply(sim, mac_bytes, byte19, violation):
    sim.reset()
    w = Wire(sim.port)
    reply = w.login(mac_bytes)
    assert len(reply) == 150
    assert reply[0:4] == b"\xeb\x90\xeb\x90"
    assert reply[8] == 1 and reply[16:20] == bytes([0, 0, 0, byte19])
    assert reply[148] == sum(reply[8:148]) & 0xFF and reply[149] == 0x16
    mac = ":".join("%02X" % b for b in mac_bytes)
    assert (mac in sim.status()["logged_in"]) == (byte19 == 0x10)
    whats = [v["what"] for v in sim.violations()]
    assert whats == ([] if violation is None else ["login for unknown MAC " + mac])
    assert [(e["code"], e["ok"]) for e in sim.received(mac)] == [(0, True)]
    w.close()


def test_statistics_round(sim, wire):
    assert frame(0x8B, b"\x00\x00") == STAT_TIME_QUERY
    wire.send(STAT_TIME_QUERY)
    [reply] = wire.frames(26)
    assert reply == STAT_TIME_REPLY
    t = (2024, 3, 5, 14, 0, 0)

    wire.send(stat_part_request(2, 2, t))
    parts = wire.frames(8146)
    assert [f[8] for f in parts] == [0x26] * 8
    assert [f[10] for f in parts] == list(range(1, 9))
    for f in parts:
        assert_valid(f)
    record = b"".join(f[12:-2] for f in parts)
    assert len(record) >= 8034
    assert struct.unpack_from(">HH6H", record, 0) == (2, 2) + t
    assert struct.unpack_from(">i", record, 16)[0] == int(220.5 * 65536)
    # Fields not configured follow the documented generator (terminal 0).
    assert struct.unpack_from(">i", record, 20)[0] == ((2 * 17 + 2 * 7 + 1) % 4000 + 1) * 16384
    assert [struct.unpack_from(">h", record, o)[0] for o in (7388, 8000, 8016)] == [125, 5000, 2500]

    log = sim.received(MAC)
    assert [(e["code"], e["ok"]) for e in log] == [(0, True), (0x8B, True), (0x8A, True)]
    assert log[1]["hex"] == STAT_TIME_QUERY.hex(" ")
    assert sim.violations() == []


def test_statistics_for_another_time_is_flagged(sim, wire):
    wire.send(STAT_TIME_QUERY)
    wire.frames(26)
    wire.send(stat_part_request(1, 0, (2024, 3, 5, 13, 0, 0)))
    assert len(wire.frames(8146)) == 8
    assert any("device reported" in v["what"] for v in sim.violations())


def test_bad_value_change_is_refused_whole(sim, wire):
    with pytest.raises(DevSimError, match="offset 18"):
        sim.set_values(MAC, stat_time="2024-01-01 00:00:00", stat_values={"18": 1.0})
    wire.send(STAT_TIME_QUERY)
    assert wire.expect(26) == STAT_TIME_REPLY


def test_realtime_packets(sim, wire):
    expected_first = {1: 230.25, 2: 5.5}
    for n in range(1, 7):
        wire.send(realtime_request(1, n))
        [f] = wire.frames(260 if n == 1 else 624)
        assert_valid(f)
        body = f[12:-2]
        assert (f[8], body[0], body[1]) == (0x84, 1, n)
        data = body[4:]
        assert len(data) == (248 if n == 1 else 612)
        assert struct.unpack(">6H", data[:12]) == (2024, 3, 5, 14, 7, 9)
        if n in expected_first:
            assert struct.unpack_from(">f", data, 12)[0] == expected_first[n]
    assert struct.unpack_from(">f", data, 608)[0] == 7.75    # value 808, last of packet 6
    assert sim.violations() == []


@pytest.mark.parametrize("request_frame, code, body", [
    (frame(0x0E, bytes([0, 0, 0, 1] + [0] * 6)), 0x8E, b"\x00\x00" + RUNNING.encode()),
    (frame(0x0E, bytes([0, 0, 0, 2] + [0] * 6)), 0x8E, b"\x00\x00" + VERSION.encode()),
    (frame(0x86, CLOCK_PAYLOAD), 0x40, b""),
], ids=["running", "version", "clock"])
def test_status_replies(sim, wire, request_frame, code, body):
    wire.send(request_frame)
    [f] = wire.frames(12 + len(body))
    assert_valid(f)
    assert f[8] == code and f[12:-2] == body
    assert sim.violations() == []


def _bad_login():
    f = bytearray(login_frame(MAC_BYTES))
    f[148] ^= 1
    return bytes(f)


@pytest.mark.parametrize("bad, what", [
    (STAT_TIME_QUERY[:-2] + b"\x8c\x16", "checksum 8C, expected 8B"),
    (STAT_TIME_QUERY[:-1] + b"\x17", "no end byte"),
    (frame(0x8B, bytes(3)), "length field 4 impossible"),
    (STAT_TIME_QUERY[:6] + b"\x01\xff" + STAT_TIME_QUERY[8:], "bytes 6-7"),
    (frame(0x0E, bytes([1, 0, 0, 1] + [0] * 6)), "payload bytes 0-2 not zero"),
    (realtime_request(1, 7), "packet number 7"),
    (frame(0x86, CLOCK_PAYLOAD[:5] + b"\x00\x0d" + CLOCK_PAYLOAD[7:]), "out of range"),
    (b"\x01\x02\x03\x04\x05\x06", "bytes before frame start"),
    (_bad_login(), "login checksum"),
], ids=["checksum", "end", "size", "bytes6-7", "reserved", "packet", "time", "garbage",
        "login"])
def test_malformed_request_is_recorded_and_not_answered(sim, wire, bad, what):
    wire.send(bad)
    wire.send(STAT_TIME_QUERY)          # still understood after the bad bytes
    frames = wire.frames(26)
    assert [f[8] for f in frames] == [0x27]
    found = [v for v in sim.violations() if what in v["what"]]
    assert found, sim.violations()
    assert found[0]["mac"] == "00:1A:2B:3C:4D:5E"


def _faulted(sim, wire, kind, request, want, **params):
    sim.fault(kind, mac=MAC, on=[request[8]], count=1, **params)
    wire.send(request)
    return wire.expect(want) if want else wire.read()


def test_split_and_coalesced_writes(sim, wire):
    assert _faulted(sim, wire, "split", STAT_TIME_QUERY, 26) == STAT_TIME_REPLY
    assert sim.sent(MAC)[-1]["writes"] == [1] * 26

    sim.fault("coalesce", mac=MAC, on=["push", 0x8A], count=2)
    assert sim.push(MAC, wave={"kind": 1, "cpu": 1, "name": "a.cfg"}) == 1
    assert wire.read(quiet=0.2) == b""           # held for the next reply
    wire.send(stat_part_request(1, 0, (2024, 3, 5, 14, 0, 0)))
    frames = wire.frames(8146 + 21)
    assert [f[8] for f in frames] == [0x17] + [0x26] * 8
    assert sim.sent(MAC)[-1]["writes"] == [8146 + 21]


@pytest.mark.parametrize("kind, params, expected", [
    ("garbage", {"bytes": "55 AA 00"}, b"\x55\xaa\x00" + STAT_TIME_REPLY),
    ("bad_checksum", {}, STAT_TIME_REPLY[:-2] + b"\xd3\x16"),
    ("bad_length", {"delta": 1}, STAT_TIME_REPLY[:5] + b"\x11" + STAT_TIME_REPLY[6:]),
    ("drop", {}, b""),
    ("repeat", {}, STAT_TIME_REPLY * 2),
])
def test_fault_alters_one_reply(sim, wire, kind, params, expected):
    raw = _faulted(sim, wire, kind, STAT_TIME_QUERY, len(expected), **params)
    assert raw == expected
    wire.send(STAT_TIME_QUERY)          # count 1: the next reply is clean
    assert wire.expect(26) == STAT_TIME_REPLY


def test_wrong_packet_number_and_late_reply(sim, wire):
    [f] = cut(_faulted(sim, wire, "wrong_packet", realtime_request(1, 3), 624))[0]
    assert_valid(f)
    assert f[13] == 4

    start = time.monotonic()
    sim.fault("delay", mac=MAC, on=[0x8B], count=1, ms=400)
    wire.send(STAT_TIME_QUERY)
    assert len(wire.frames(26)) == 1
    assert time.monotonic() - start >= 0.4


def test_reset_mid_frame(sim, wire):
    sim.fault("reset", mac=MAC, on=[0x8B])
    wire.send(STAT_TIME_QUERY)
    got = b""
    with pytest.raises(ConnectionResetError):
        while True:
            chunk = wire.sock.recv(100)
            if not chunk:
                break
            got += chunk
    assert got == b"" or (0 < len(got) < 26 and got[:2] == b"\xeb\x90")


def test_pushed_event_report(sim, wire):
    event = {"cpu": 1, "time": "2024-03-05 14:07:09.250", "code": 1,
             "items": [[25, 100], [0, 50], [1, 0.5]]}
    assert sim.push(MAC, event=event) == 1
    [f] = wire.frames(12 + 28 + 3 * 8 + 2)
    assert_valid(f)
    body = f[12:-2]
    assert f[8] == 0x16 and len(body) == 28 + 3 * 8
    assert struct.unpack_from(">H7H", body, 0) == (1, 2024, 3, 5, 14, 7, 9, 250)
    assert struct.unpack_from(">H", body, 18)[0] == 1
    assert struct.unpack_from(">I", body, 24)[0] == 3
    assert struct.unpack_from(">6I", body, 28) == (25, 100 << 16, 0, 50 << 16, 1, 1 << 15)


def test_generated_terminals_hold_many_links():
    with DevSim(args=["--terminals", "300", "--points", "2"]) as sim:
        wires = []
        try:
            for i in range(300):
                w = Wire(sim.port)
                w.send(login_frame(bytes([2, 0, 0, 0, (i + 1) >> 8, (i + 1) & 0xFF])))
                wires.append(w)
            assert all(w.read(150)[19] == 0x10 for w in wires)
            status = sim.status()
            assert status["links"] == 300 and len(status["logged_in"]) == 300
            # Terminal 299 (MAC ...01:2C), point 2, part 3, generator value.
            w = wires[299]
            w.send(stat_part_request(2, 3, (2024, 1, 1, 0, 0, 0)))
            record = b"".join(f[12:-2] for f in w.frames(8146))
            assert struct.unpack_from(">i", record, 16)[0] == \
                ((299 * 131 + 2 * 17 + 3 * 7) % 4000 + 1) * 16384
            assert struct.unpack_from(">h", record, 7390)[0] == (299 * 131 + 2 * 17 + 3 * 7 + 1) % 300 + 1
            assert sim.violations() == []
        finally:
            for w in wires:
                w.close()


# ------------------------------------------- files, values and recordings --

FMAC = "00:1A:2B:3C:4D:60"
FMAC_BYTES = bytes.fromhex("001A2B3C4D60")
FCONFIG = {"terminals": [
    {"mac": FMAC, "points": [1, 2], "block_size": 1024,
     "files": {"a.cfg": "abc", "/etc/front.ini": "0123456789",
               "comtrade/x.dat": {"size": 2500}},
     "dirs": ["/log"],
     "dir_entries": {"/odd": [{"name": "../up.txt", "kind": 2, "size": 9}]},
     "fixed_des": {"2": [{"ln": 0x0203, "num": 7, "name": "Voltage high", "type": 2,
                          "min": -1.5, "max": 300.0, "default": 242.0, "unit": "kV"}]},
     "fixed_values": {"2": [242.5]}},
]}


def name_field(text):
    return text.encode().ljust(128, b"\x00")


def dir_request(name):
    return frame(0x02, bytes(3) + name_field(name))


def block_request(block, name):
    return frame(0x07, bytes(3) + struct.pack("<I", block) + name_field(name))


def one_reply(w, request):
    """Sends one request and returns (code, header bytes, body) of the reply."""
    w.send(request)
    f = w.read(6)
    f += w.read(struct.unpack(">H", f[4:6])[0] + 10 - len(f))
    frames, rest = cut(f)
    assert len(frames) == 1 and rest == b"", f
    f = frames[0]
    assert_valid(f)
    return f[8], f[9:12], f[12:-2]


def dir_entries(body):
    assert len(body) % 72 == 0
    out = []
    for off in range(0, len(body), 72):
        kind, raw, size = struct.unpack_from(">I64sI", body, off)
        out.append((raw.split(b"\x00")[0].decode(), kind, size))
    return out


def pattern(size):
    return bytes(i % 251 for i in range(size))


def fetch_file(w, name):
    """Downloads a file block by block as the front must; returns its bytes."""
    data, block = b"", 1
    while True:
        code, _, body = one_reply(w, block_request(block, name))
        assert code == 0x87, (name, code)
        number, count = struct.unpack_from(">II", body, 0)
        assert number == block and body[8:14] == bytes(6)
        data += body[14:]
        if number >= count:
            return data
        block += 1


@pytest.fixture(scope="module")
def fsim():
    with DevSim(FCONFIG) as s:
        yield s


@pytest.fixture
def fwire(fsim):
    fsim.reset()
    fsim.set_values(FMAC, write_reply="ack")
    w = Wire(fsim.port)
    assert w.login(FMAC_BYTES)[19] == 0x10
    yield w
    w.close()


@pytest.mark.parametrize("dirname, entries", [
    ("", [("a.cfg", 1, 3), ("comtrade", 0, 0), ("etc", 0, 0), ("log", 0, 0)]),
    ("/", [("a.cfg", 1, 3), ("comtrade", 0, 0), ("etc", 0, 0), ("log", 0, 0)]),
    ("/etc", [("front.ini", 1, 10)]),
    ("comtrade/", [("x.dat", 1, 2500)]),
    ("/log", []),
    ("/odd", [("../up.txt", 2, 9)]),
    ("/nope", None),
], ids=["root", "slash", "etc", "trailing-slash", "empty", "raw-entries", "unknown"])
def test_directory_listing(fsim, fwire, dirname, entries):
    code, _, body = one_reply(fwire, dir_request(dirname))
    if entries is None:
        assert code == 0x41 and body == b""
    else:
        assert code == 0x82
        assert dir_entries(body) == entries
    [rec] = [e for e in fsim.received(FMAC) if e["code"] == 0x02]
    assert rec["fields"] == {"dir": dirname} and rec["ok"]
    assert fsim.violations() == []


def test_file_served_block_by_block(fsim, fwire):
    replies = []
    for block in (1, 2, 3):
        code, _, body = one_reply(fwire, block_request(block, "comtrade/x.dat"))
        replies.append((code,) + struct.unpack_from(">II", body, 0) + (len(body) - 14,))
    assert replies == [(0x87, 1, 3, 1024), (0x87, 2, 3, 1024), (0x87, 3, 3, 452)]
    assert fetch_file(fwire, "comtrade/x.dat") == pattern(2500)
    assert fetch_file(fwire, "a.cfg") == b"abc"
    for bad in (block_request(4, "comtrade/x.dat"), block_request(1, "nothing.cfg")):
        assert one_reply(fwire, bad)[0] == 0x41
    fields = [e["fields"] for e in fsim.received(FMAC) if e["code"] == 0x07]
    assert fields[:3] == [{"block": b, "name": "comtrade/x.dat"} for b in (1, 2, 3)]
    assert fsim.violations() == []


@pytest.mark.parametrize("kind, params, number, count, data", [
    ("wrong_packet", {"delta": 1}, 3, 3, pattern(2048)[1024:]),
    ("skip_block", {}, 3, 3, pattern(2500)[2048:]),
    ("oversize", {"extra": 5}, 2, 3, pattern(2048)[1024:] + b"\xee" * 5),
    ("block_count", {"value": 70000}, 2, 70000, pattern(2048)[1024:]),
], ids=["wrong-number", "missing-block", "larger-than-announced", "absurd-count"])
def test_file_block_faults_touch_only_the_named_block(fsim, fwire, kind, params, number,
                                                      count, data):
    fsim.fault(kind, mac=FMAC, on=[0x07], block=2, **params)
    code, _, body = one_reply(fwire, block_request(1, "comtrade/x.dat"))
    assert (code, struct.unpack_from(">II", body, 0)) == (0x87, (1, 3))   # block 1 clean
    code, _, body = one_reply(fwire, block_request(2, "comtrade/x.dat"))
    assert code == 0x87
    assert struct.unpack_from(">II", body, 0) == (number, count)
    assert body[14:] == data
    assert fsim.sent(FMAC)[-1]["faults"] == [kind]


def test_dropped_block_leaves_the_request_unanswered(fsim, fwire):
    fsim.fault("drop", mac=FMAC, on=[0x07], block=2, count=1)
    fwire.send(block_request(2, "comtrade/x.dat"))
    assert fwire.read(quiet=0.3) == b""
    assert struct.unpack_from(">I", one_reply(fwire, block_request(2, "comtrade/x.dat"))[2])[0] == 2


def fixed_des(body):
    assert len(body) % 96 == 0
    out = []
    for off in range(0, len(body), 96):
        ln, num, name, typ, lo, hi, dflt, unit = struct.unpack_from(">hh66sh3f10s", body, off)
        out.append((ln, num, name.split(b"\x00")[0].decode(), typ, lo, hi, dflt,
                    unit.split(b"\x00")[0].decode()))
    return out


def test_fixed_values_and_descriptions(fsim, fwire):
    code, _, body = one_reply(fwire, frame(0x20, bytes([0, 0, 0, 1])))
    assert code == 0xA0 and body[0] == 1
    assert struct.unpack(">4f", body[1:]) == (1.5, 10.25, 101.0, -1.5)
    # The description request names no group: the last one asked is meant, and
    # the first byte of the body (high byte of the first LN number) is the point.
    code, _, body = one_reply(fwire, frame(0x21, bytes(3)))
    assert code == 0xA1 and body[0] == 1
    assert fixed_des(body) == [(0x0101, i + 1, "FV1-%d" % (i + 1), 1, 0.0, 1000.0, float(i), "V")
                               for i in range(4)]

    code, _, body = one_reply(fwire, frame(0x20, bytes([0, 0, 0, 2])))
    assert (code, body) == (0xA0, b"\x02" + struct.pack(">f", 242.5))
    code, _, body = one_reply(fwire, frame(0x21, bytes(3)))
    assert fixed_des(body) == [(0x0203, 7, "Voltage high", 2, -1.5, 300.0, 242.0, "kV")]

    assert one_reply(fwire, frame(0x20, bytes([0, 0, 0, 5])))[0] == 0x41   # no such point
    assert fsim.violations() == []


def test_internal_values_descriptions_and_control_words(fsim, fwire):
    code, _, body = one_reply(fwire, frame(0x23, bytes(3)))
    assert (code, struct.unpack(">3H", body)) == (0xA3, (1234, 5, 3))

    code, _, body = one_reply(fwire, frame(0x24, bytes([1, 0, 0])))
    assert code == 0xA4 and len(body) == 3 * 34
    rec = body[34:68]
    assert rec[1:21].split(b"\x00")[0] == b"Switches A"
    assert struct.unpack_from(">4H", rec, 22) == (2, 0, 65535, 5)
    assert struct.unpack_from(">H", body, 22)[0] == 1 and body[30:34] == b"A\x00\x00\x00"

    code, _, body = one_reply(fwire, frame(0x24, bytes([2, 0, 0])))
    assert code == 0xA4 and len(body) == 48 * 41
    words = [(body[o:o + 40].split(b"\x00")[0].decode(), body[o + 40])
             for o in range(0, len(body), 41)]
    assert words[:3] == [("CW1", 1), ("CW2", 0), ("CW3", 1)] and words[-1] == ("CW48", 0)
    kinds = [e["fields"]["kind"] for e in fsim.received(FMAC) if e["code"] == 0x24]
    assert kinds == [1, 2]


def test_writes_are_acknowledged_recorded_and_read_back(fsim, fwire):
    assert one_reply(fwire, frame(0x22, bytes([0, 0, 0, 2]) + struct.pack(">2f", 1.5, -2.25))) \
        == (0x40, b"\x00\x00\x00", b"")
    assert one_reply(fwire, frame(0x25, bytes(3) + struct.pack(">2H", 7, 65535)))[0] == 0x40
    writes = fsim.writes(FMAC)
    assert [(w["code"], w.get("group"), w["values"], w["accepted"]) for w in writes] == [
        (0x22, 2, [1.5, -2.25], True), (0x25, None, [7, 65535], True)]
    assert one_reply(fwire, frame(0x20, bytes([0, 0, 0, 2])))[2] == \
        b"\x02" + struct.pack(">2f", 1.5, -2.25)
    assert one_reply(fwire, frame(0x23, bytes(3)))[2] == struct.pack(">2H", 7, 65535)

    fsim.set_values(FMAC, write_reply="nak")
    assert one_reply(fwire, frame(0x25, bytes(3) + struct.pack(">H", 9))) == \
        (0x41, b"\x00\x00\x03", b"")
    assert fsim.writes(FMAC)[-1]["accepted"] is False
    assert one_reply(fwire, frame(0x23, bytes(3)))[2] == struct.pack(">2H", 7, 65535)
    assert fsim.violations() == []


def cfg_times(text):
    """The two lines right before the file-type line of a COMTRADE .cfg."""
    lines = [l.strip() for l in text.splitlines()]
    at = [i for i, l in enumerate(lines) if l.upper() in ("ASCII", "BINARY")][0]
    return lines[at - 2], lines[at - 1]


def test_recorded_event_reports_and_files(fsim, fwire):
    res = fsim.wave_event(FMAC, cpu=2, time="2024-03-05 14:07:09.050")
    assert res["sent"] == 2
    assert res["files"] == ["PQ2_20240305_140709_050.cfg", "PQ2_20240305_140709_050.dat"]
    ev, wave = fwire.frames()
    assert_valid(ev)
    assert_valid(wave)
    body = ev[12:-2]
    assert ev[8] == 0x16 and len(body) == 28 + 4 * 8
    assert struct.unpack_from(">H7H", body, 0) == (2, 2024, 3, 5, 14, 7, 9, 50)
    assert struct.unpack_from(">HI", body, 18)[0] == 1
    assert struct.unpack_from(">I", body, 24)[0] == 4
    assert wave[8] == 0x17 and wave[12:-2] == b"\x01\x02PQ2_20240305_140709_050.cfg"

    cfg = fetch_file(fwire, "PQ2_20240305_140709_050.cfg").decode()
    assert cfg_times(cfg) == ("05/03/2024,14:07:08.950000", "05/03/2024,14:07:09.050000")
    rate_line = cfg.splitlines()[7].split(",")
    dat = fetch_file(fwire, "PQ2_20240305_140709_050.dat").decode().splitlines()
    assert len(dat) == int(rate_line[1]) and dat[0].startswith("1,0,")
    assert "PQ2_20240305_140709_050.cfg" in fsim.files(FMAC)


def test_recorded_event_options(fsim, fwire):
    res = fsim.wave_event(FMAC, cpu=1, time="2024-03-05 23:59:59.999", kind=3,
                    upper=True, dir="comtrade", trigger_offset_ms=2, omit=[".dat"],
                    push="wave")
    stem = "comtrade/PQ1_20240305_235959_999"
    assert res["files"] == [stem + ".CFG", stem + ".DAT", stem + ".HDR"]
    [wave] = fwire.frames()
    assert wave[8] == 0x17 and wave[12:-2] == b"\x03\x01" + (stem + ".CFG").encode()
    assert cfg_times(fetch_file(fwire, stem + ".CFG").decode())[1] == "06/03/2024,00:00:00.001000"
    assert b"point 1" in fetch_file(fwire, stem + ".HDR")
    assert one_reply(fwire, block_request(1, stem + ".DAT"))[0] == 0x41     # left out
    code, _, body = one_reply(fwire, dir_request("comtrade"))
    assert ("PQ1_20240305_235959_999.CFG", 1) in [e[:2] for e in dir_entries(body)]

    res = fsim.wave_event(FMAC, cpu=1, time="2024-03-05 10:00:00", base="../../x",
                    count=0xFFFFFFFF, items=[[1, 0.5]])
    ev, wave = fwire.frames()
    assert struct.unpack_from(">I", ev, 12 + 24)[0] == 0xFFFFFFFF and len(ev[12:-2]) == 28 + 8
    assert wave[14:-2] == b"../../x.cfg"
    assert fetch_file(fwire, "../../x.cfg").startswith(b"SIM001A2B3C4D60,1,1999")
