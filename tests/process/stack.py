"""The whole local stack around one velmora, for process-level tests and for
scripts/run.sh.

    broker       the local RocketMQ name server and broker (tools/broker.sh),
                 started outside: its address comes in VELMORA_NAMESRV
    websim       the web service, serving a ledger built from `terminals`
    devsim       the device gateway, playing the same terminals
    velmora      in a temporary installation root, front.cfg pointing at all
                 three, with topic names of its own for this run

Every address is 127.0.0.1. A test uses the `local_stack` fixture;
scripts/run.sh runs it through local_run.py.

The terminals' ledger address text ("ip") is what the front logs in with as
the device's MAC, so the ledger and the simulator are built from one list.
Each point carries its own PT and CT ratios, so a value scaled with the wrong
point's ratios (or not at all) shows.

What the platform must receive is computed here independently of the front:
devsim's raw statistics record, scaled by the point's ratios as the ledger
gives them, laid out in the Star or Delta order, as little-endian singles.
"""

import base64
import json
import math
import os
import re
import struct
import sys
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
MODELS = ROOT / "tests" / "fixtures" / "websim" / "models"
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))
if str(ROOT / "tools") not in sys.path:
    sys.path.insert(0, str(ROOT / "tools"))

import devsim as devsim_tool  # noqa: E402  (record generator of the simulator)
from conftest import InstallRoot, ProgramRun, cfg_text, program_path  # noqa: E402
import broker_tools  # noqa: E402
from devsim_client import DevSim  # noqa: E402
from websim_client import CFG_KEYS, WebSim  # noqa: E402

NAMESRV_ENV = "VELMORA_NAMESRV"
QUEUE_TAG, QUEUE_KEY = "front_tag", "front_key"   # on every published message

# What the end-to-end path needs besides the codec: the broker script, the
# RocketMQ client and the front's producer, the web requests and ledger
# download, and the device links. A checkout without one of them cannot pass.
PIECES = {
    "local broker script": "tools/broker.sh",
    "RocketMQ client library": "mqclient",
    "producer (send queue to broker)": "src/mq/rocketmq_producer.cpp",
    "ledger from the web service": "src/ledger/web_client.cpp",
    "device links": "src/device/link_callbacks.cpp",
}


def save_figure(figure):
    """Appends a measured figure to the run's figure file (VELMORA_FIGURES)."""
    with open(os.environ.get("VELMORA_FIGURES", "/dev/null"), "a") as fh:
        fh.write(figure + "\n")


def record(figure):
    """Prints a measured figure and saves it (save_figure)."""
    print(figure)
    save_figure(figure)


def wait_for(what, predicate, timeout, stack, interval=0.2):
    """Polls `predicate` until it gives a true value (returned) or `timeout`
    seconds pass (the test fails with `what` and the stack's diagnostics);
    velmora's exit is noticed meanwhile."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            break
        stack.velmora.reap()
        time.sleep(interval)
    assert value, f"{what} within {timeout} s\n{stack.diagnostics()}"
    return value


def wait_progressing(what, predicate, progress, stall, stack, limit=1800, interval=1.0):
    """Polls `predicate` until it gives a true value (returned), for work whose
    pace is the machine's (thousands of reports delivered one after another):
    the test fails when `progress()` (a count that grows as the work goes on)
    has not grown for `stall` seconds, or after `limit` seconds in all. A slow
    machine gets the time it needs; work that stops still fails in `stall`."""
    began = time.monotonic()
    last, moved = progress(), began
    while True:
        value = predicate()
        now = time.monotonic()
        if value:
            return value
        count = progress()
        if count != last:
            last, moved = count, now
        assert now - moved <= stall and now - began <= limit, (
            f"{what}: {'no progress for %d s' % (now - moved) if now - moved > stall else 'not within %d s' % limit}"
            f" (at {count})\n{stack.diagnostics()}")
        stack.velmora.reap()
        time.sleep(interval)


def missing_pieces():
    return [what for what, path in PIECES.items() if not (ROOT / path).exists()]


# ------------------------------------------------------------- terminals --

def f32(x):
    """x rounded to single precision, as the front holds it."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


@dataclass(frozen=True)
class Point:
    cpu: int
    pt1: float
    pt2: float
    ct1: float
    ct2: float
    pttype: int = 0          # 0 star, 1 delta
    voltage: str = "10kV"

    def ratios(self):
        """(pt, ct): quotient in double kept as float; 1 when the denominator is 0."""
        pt = f32(self.pt1 / self.pt2) if self.pt2 else 1.0
        ct = f32(self.ct1 / self.ct2) if self.ct2 else 1.0
        return pt, ct


@dataclass(frozen=True)
class Terminal:
    id: str
    mac: str                 # ledger "ip" and device MAC, e.g. "00-B7-8D-A8-10-01"
    points: tuple
    dev_type: str = "PQM-S100"

    @property
    def key(self):
        """The message id: the MAC text without separators."""
        return re.sub(r"[-: ]", "", self.mac)

    @property
    def sim_mac(self):
        """The MAC as the simulator reports it."""
        return devsim_tool.norm_mac(self.mac)

    def point(self, cpu):
        return next(p for p in self.points if p.cpu == cpu)


# Mixed wiring and ratios; one point has PT2 = 0 (sent unscaled by PT).
DEFAULT_TERMINALS = (
    Terminal("ST01", "00-B7-8D-A8-10-01", (
        Point(1, 10000, 100, 600, 5),
        Point(2, 35000, 100, 300, 1, voltage="35kV"))),
    Terminal("ST02", "00-B7-8D-A8-10-02", (
        Point(1, 6000, 100, 1200, 5, pttype=1, voltage="6kV"),
        Point(3, 380, 0, 150, 5, voltage="0.4kV")), dev_type="PQM-D200"),
    Terminal("ST03", "00-B7-8D-A8-10-03", (
        Point(2, 1000, 10, 50, 1),)),
)


def generated_terminals(count, points=2):
    """`count` terminals of `points` points each, with assorted ratios."""
    pts, cts = (100.0, 350.0, 60.0, 1.0), (120.0, 300.0, 40.0, 80.0)
    out = []
    for t in range(count):
        line = []
        for c in range(1, points + 1):
            k = (t + c) % 4
            line.append(Point(c, pts[k] * 100, 100, cts[k] * 5, 5, pttype=1 if k == 2 else 0))
        n = t + 1
        out.append(Terminal(f"RT{n:02d}", "00-B7-8D-A8-%02X-%02X" % (0x20 + n // 256, n % 256), tuple(line)))
    return tuple(out)


def ledger_reply(terminals):
    """The web service's ledger reply for these terminals (all for process 1)."""
    data = []
    for t in terminals:
        data.append({
            "id": t.id, "ip": t.mac, "name": f"{t.id} PQ monitor", "devType": t.dev_type, "node": "1",
            "processNo": "1", "maxProcessNum": 1,
            "monitorData": [{
                "id": f"{t.id}-{p.cpu}", "deviceId": t.id, "name": f"line {p.cpu}", "lineNo": str(p.cpu),
                "voltageLevel": p.voltage, "ptType": str(p.pttype), "updateTime": "2025-06-01 08:00:00",
                "status": "0", "pt1": p.pt1, "pt2": p.pt2, "ct1": p.ct1, "ct2": p.ct2,
            } for p in t.points],
        })
    return {"code": "200", "msg": "success", "data": data}


def devsim_config(terminals, stat_time=None):
    terms = []
    for t in terminals:
        cfg = {"mac": t.mac, "points": [p.cpu for p in t.points]}
        if stat_time:
            cfg["stat_time"] = stat_time
        terms.append(cfg)
    return {"terminals": terms}


# ------------------------------------------------------------- front.cfg --

def topic_names(tag):
    """Topic, group and instance names of one run, so runs never mix."""
    return {
        "inst": f"F{tag}",
        "Queue": {
            "HisTopic": f"HIS_{tag}", "RTDataTopic": f"RTD_{tag}", "PSTTopic": f"PST_{tag}",
            "PLTTopic": f"PLT_{tag}", "EventTopic": f"EVT_{tag}", "AlmTopic": f"ALM_{tag}",
            "SngTopic": f"SNG_{tag}",
        },
        "RocketMq": {
            "LOGTopic": f"LOG_{tag}", "CONNECTTopic": f"CONN_{tag}", "Heart_Beat_Topic": f"HB_{tag}",
            "Topic_Reply_Topic": f"REPLY_{tag}", "Topic_Test": f"TEST_{tag}",
        },
    }


def front_cfg(names, namesrv, websim_url, gateway_port):
    inst = names["inst"]
    settings = {
        "Flag": {"FrontInst": inst, "FrontIP": "127.0.0.1", "GatewayIP": "127.0.0.1",
                 "GatewayPort": gateway_port},
        "Ledger": {"IedCount": 300, "TerminalStatus": "[0,1]", "MonitorStatus": "[0,1]", "IcdFlag": 1},
        "Http": {key: websim_url(ep) for ep, key in CFG_KEYS.items()},
        "Queue": {**names["Queue"], "QUEUE_TAG": QUEUE_TAG, "QUEUE_KEY": QUEUE_KEY},
        "RocketMq": {
            "producer": f"P_{inst}", "Ipport": namesrv,
            "consumer": f"C_{inst}", "ConsumerIpport": namesrv, "ConsumerChannel": "",
            "Testflag": 0,
            **names["RocketMq"],   # a run's own settings (command topics, shell) win
        },
    }
    return cfg_text(settings)


# ------------------------------------------------------ reading a topic --

class TopicReader:
    """Reads what a topic holds with the broker's own admin tool, so what
    velmora publishes is read by a client other than its own."""

    def __init__(self, namesrv):
        self.namesrv = namesrv

    def read(self, topic, timeout=120):
        """Every message the topic holds, queue by queue, in offset order (a
        topic of tens of megabytes takes a loaded 2-core machine over a minute)."""
        return broker_tools.read(self.namesrv, topic, timeout=timeout)


# -------------------------------------------------------- data messages --

@dataclass
class DataItem:
    data_attr: int
    time_sec: int
    time_usec: int
    tag: int
    floats: list


@dataclass
class DataMessage:
    text: str
    obj: dict
    items: list = field(default_factory=list)

    @property
    def id(self):
        return self.obj["id"]

    @property
    def cpu(self):
        return self.obj["msg"]["clDid"]


def decode_floats(b64):
    raw = base64.b64decode(b64, validate=True)
    if len(raw) % 4:
        raise ValueError(f"{len(raw)} bytes is not a whole number of floats")
    return list(struct.unpack(f"<{len(raw) // 4}f", raw))


def parse_data_message(text):
    obj = json.loads(text)
    items = [DataItem(i["dataAttr"], i["dataTimeSec"], i["dataTimeUSec"], i["dataTag"], decode_floats(i["data"]))
             for i in obj["msg"]["dataArray"]]
    return DataMessage(text, obj, items)


# ----------------------------------------- what the platform should get --

FILL = f32(3.1415)
STAT_FLOATS = 2433
_I32_ROWS = (  # (start, end, factors) of the 16.16 fields of a statistics record
    (16, 28, "pt"), (28, 40, "ct"), (40, 52, "pt"), (52, 108, ""), (108, 116, "pt1000"),
    (116, 120, "pt"), (120, 124, ""), (124, 136, "ct"), (136, 140, ""), (140, 740, "pt"),
    (740, 1340, "ct"), (1340, 2540, ""), (2540, 4940, "pair"), (4940, 7388, "ptct"),
)


def scaled_stat_record(raw, pt, ct):
    """Float offset -> value of the scaled record made from a raw 8034-byte record."""
    rec = {}
    for start, end, how in _I32_ROWS:
        for off in range(start, end, 4):
            (v,) = struct.unpack_from(">i", raw, off)
            x = f32(f32(float(v)) * (1.0 / 65536))
            if how == "pt":
                x = f32(x * pt)
            elif how == "ct":
                x = f32(x * ct)
            elif how == "pt1000":
                x = f32(f32(x * pt) * 1000)
            elif how == "ptct":
                x = f32(f32(x * pt) * ct)
            elif how == "pair" and (off - 2540) % 8:
                x = 0.0          # second value of a pair is never carried over
            rec[off] = x
    for j in range(306):
        rec[7388 + 4 * j] = f32(struct.unpack_from(">h", raw, 7388 + 2 * j)[0] / 100)
    for j in range(8):
        rec[8612 + 4 * j] = f32(struct.unpack_from(">h", raw, 8000 + 2 * j)[0] / 10000)
    for j in range(9):
        rec[8644 + 4 * j] = f32(struct.unpack_from(">h", raw, 8016 + 2 * j)[0] / 1000)
    return rec


def _stat_layout(delta):
    """The encoded order as float offsets; None is a filler, ("zf", off) an
    offset that falls back to the value six floats on when it is zero."""
    out = []

    def run(a, b):                       # floats a..b inclusive
        out.extend(range(a, b + 1, 4))

    def fill(n):
        out.extend([None] * n)

    def blocks(*starts):                 # elements 1 to 49 of blocks of 50
        for s in starts:
            out.extend(s + 4 * k for k in range(1, 50))

    def pairs(*starts):                  # first values of 50 pairs
        for s in starts:
            out.extend(s + 8 * k for k in range(50))

    def triples():
        for s in (4988, 5588, 6188, 6788):
            for comp in range(3):
                out.extend(s + 12 * k + 4 * comp for k in range(1, 50))

    zero_fallback = [("zf", 52), ("zf", 56), ("zf", 60)]
    if delta:
        run(16, 48); fill(3); out.extend(zero_fallback); run(100, 136); fill(147)
        blocks(740, 940, 1140); blocks(140, 340, 540); fill(147)
        blocks(1940, 2140, 2340); blocks(1340, 1540, 1740); fill(150)
        pairs(3740, 4140, 4540); pairs(2540, 2940, 3340); run(4940, 4984); triples(); fill(147)
        blocks(7988, 8188, 8388); blocks(7388, 7588, 7788); fill(3)
        out.extend((8600, 8604, 8608)); out.extend((8588, 8592, 8596)); run(8612, 8640)
        fill(3); run(8644, 8652); fill(3); run(8656, 8664); fill(3); run(8668, 8676)
    else:
        run(16, 48); out.extend(zero_fallback); fill(3); run(100, 136)
        blocks(140, 340, 540, 740, 940, 1140); fill(147)
        blocks(1340, 1540, 1740, 1940, 2140, 2340); fill(147)
        pairs(2540, 2940, 3340, 3740, 4140, 4540); fill(150); run(4940, 4984); triples()
        blocks(7388, 7588, 7788, 7988, 8188, 8388); fill(147); run(8588, 8608); fill(3)
        run(8612, 8652); fill(3); run(8656, 8664); fill(3); run(8668, 8676); fill(3)
    assert len(out) == STAT_FLOATS
    return out


_LAYOUTS = {False: _stat_layout(False), True: _stat_layout(True)}


def expected_stat_floats(raw, point):
    """The float list the platform must get for one statistics part."""
    pt, ct = point.ratios()
    rec = scaled_stat_record(raw, pt, ct)
    out = []
    for slot in _LAYOUTS[point.pttype == 1]:
        if slot is None:
            out.append(FILL)
        elif isinstance(slot, tuple):
            v = rec[slot[1]]
            out.append(rec[slot[1] + 24] if v == 0 else v)
        else:
            out.append(rec[slot])
    return out


def stat_time_tuple(text):
    return devsim_tool.parse_time(text)


def local_epoch(t):
    """The record time read as local time, as the front converts it."""
    return int(time.mktime((t[0], t[1], t[2], t[3], t[4], t[5], 0, 0, 0)))


def raw_stat_record(terminal_index, cpu, part, when):
    return devsim_tool.stat_record(terminal_index, cpu, part, when)


def first_mismatch(expected, got, rel=1e-6):
    """Index of the first float that differs (FILL compared bit for bit), or None."""
    if len(expected) != len(got):
        return min(len(expected), len(got))
    for i, (e, g) in enumerate(zip(expected, got)):
        if e == FILL and struct.pack("<f", g) != struct.pack("<f", FILL):
            return i
        if not math.isclose(e, g, rel_tol=rel, abs_tol=1e-30):
            return i
    return None


def served_stat_records(stack, since=0.0):
    """(message id, cpu, record epoch) -> the wall time its last part was
    served, for every statistics record the simulator served in full (all
    four parts asked for) after the wall-clock time `since`."""
    by_mac = {t.sim_mac: t.key for t in stack.terminals}
    parts, last = {}, {}
    for mac, frames in stack.devsim.received().items():
        for f in frames:
            if f.get("code") != 0x8A or f["t"] < since:
                continue
            p = bytes.fromhex(f["hex"].replace(" ", ""))[9:-2]
            cpu, part = struct.unpack_from(">HH", p, 3)
            rec = (by_mac[mac], cpu, local_epoch(struct.unpack_from(">6H", p, 7)))
            parts.setdefault(rec, set()).add(part)
            last[rec] = max(last.get(rec, 0.0), f["t"])
    return {rec: last[rec] for rec, got in parts.items() if len(got) == 4}


# ------------------------------------------------------------ the stack --

class Stack:
    """websim + devsim + velmora around an already running broker."""

    def __init__(self, workdir, namesrv, terminals=DEFAULT_TERMINALS, stat_time=None, velmora_args=(),
                 tag=None, devsim_args=(), velmora_env=None, roles=(), velmora_preexec=None,
                 websim_setup=None, programs=None, root_setup=None):
        self.workdir = Path(workdir)
        self.namesrv = namesrv
        self.terminals = tuple(terminals)
        self.stat_time = stat_time
        self.velmora_args = tuple(velmora_args)
        self.devsim_args = tuple(devsim_args)
        self.velmora_env = velmora_env
        # Called in velmora's child before exec (resource limits); and with
        # the web service before velmora starts (a failure mode, a reply).
        self.velmora_preexec = velmora_preexec
        self.websim_setup = websim_setup
        # Called with the installation root before velmora starts (files an
        # earlier run left).
        self.root_setup = root_setup
        self.tag = tag or uuid.uuid4().hex[:10]
        self.names = topic_names(self.tag)
        self.websim = self.devsim = self.root = self.velmora = None
        self.roles = tuple(roles)
        self.quarrins = {}   # role subdirectory -> ProgramRun
        # Where velmora and quarrin are taken from: the build, or an
        # installation root's bin/ (then workdir/root is that root).
        self.programs = Path(programs) if programs else None
        self.reader = TopicReader(namesrv)

    @property
    def stat_topic(self):
        return self.names["Queue"]["HisTopic"]

    def start(self):
        self.workdir.mkdir(parents=True, exist_ok=True)
        try:
            ledger = self.workdir / "ledger.json"
            ledger.write_text(json.dumps(ledger_reply(self.terminals), indent=1), encoding="utf-8")
            self.websim = WebSim(ledger=str(ledger), models=str(MODELS))
            if self.websim_setup is not None:
                self.websim_setup(self.websim)
            # The simulator prepares every terminal before it listens: a
            # few thousand take a while on a busy machine.
            self.devsim = DevSim(config=devsim_config(self.terminals, self.stat_time), args=self.devsim_args,
                                 ready_timeout=10.0 + len(self.terminals) / 100).start()
            self.root = InstallRoot(self.workdir / "root")
            self.root.write_cfg(text=front_cfg(self.names, self.namesrv, self.websim.url, self.devsim.port))
            if self.root_setup is not None:
                self.root_setup(self.root)
            self.velmora = ProgramRun(self.root, self.program("velmora"), self.velmora_args, env=self.velmora_env,
                                      preexec_fn=self.velmora_preexec)
            # quarrin roles beside it, in the same installation root.
            for role in self.roles:
                self.quarrins[role] = ProgramRun(self.root, self.program("quarrin"), ["-d", role], label=role)
        except BaseException:
            self.stop()
            raise
        return self

    def program(self, name):
        return self.programs / name if self.programs else program_path(name)

    def restart_velmora(self, label="again"):
        """Ends what is left of velmora (after a signal or kill -9) and starts
        it again in the same installation root; `label` names its output files."""
        self.velmora.stop()
        self.velmora = ProgramRun(self.root, self.program("velmora"), self.velmora_args, env=self.velmora_env,
                                  label=label, preexec_fn=self.velmora_preexec)
        return self.velmora

    def stop(self):
        for run in self.quarrins.values():
            run.stop()
        self.quarrins = {}
        if self.velmora is not None:
            self.velmora.stop()
        for sim in (self.devsim, self.websim):
            if sim is not None:
                sim.stop()
        self.velmora = self.devsim = self.websim = None

    def logged_in(self):
        return set(self.devsim.status()["logged_in"])

    def wait_logged_in(self, timeout):
        want = {t.sim_mac for t in self.terminals}
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if want <= self.logged_in():
                return True
            self.velmora.reap()
            time.sleep(0.2)
        return False

    def stat_messages(self):
        return self.reader.read(self.stat_topic)

    def terminal_index(self, key):
        """Position of the terminal in the simulator's list (its value seed)."""
        return next(i for i, t in enumerate(self.terminals) if t.key == key)

    def diagnostics(self):
        """What to show when the stack did not do its job."""
        parts = []
        if self.devsim is not None:
            try:
                parts.append(f"devsim status: {self.devsim.status()}")
                parts.append(f"devsim violations: {self.devsim.violations()[:5]}")
            except Exception as e:  # the simulator itself may be the problem
                parts.append(f"devsim unreachable: {e}")
        if self.velmora is not None:
            parts.append("velmora stdout (tail):\n" + self.velmora.output()[-3000:])
            parts.append("velmora stderr (tail):\n" + self.velmora.errors()[-2000:])
        return "\n".join(parts)


# --------------------------------------------------------- pytest glue --

@pytest.fixture
def namesrv():
    addr = os.environ.get(NAMESRV_ENV, "")
    if not addr:
        pytest.skip(f"{NAMESRV_ENV} not set: no local broker (scripts/test.sh starts one)")
    return addr


@pytest.fixture
def local_stack(tmp_path, namesrv, velmora_bin):
    """local_stack(terminals=..., stat_time=...) -> a started Stack; stopped at teardown."""
    missing = missing_pieces()
    if missing:
        pytest.skip("not on this branch yet: " + ", ".join(missing))
    stacks = []

    def start(**kwargs):
        stack = Stack(tmp_path / f"stack{len(stacks)}", namesrv, **kwargs)
        stacks.append(stack)
        return stack.start()

    yield start
    for stack in stacks:
        stack.stop()
