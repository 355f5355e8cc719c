"""Hostile input from every side of one running velmora: the ledger, ledger
updates (commands and hand-over files), model ids from the ICD service,
commands from the broker, frames and file names from a device, and a web
service that answers with garbage or too much.

One velmora serves the whole table (start-up costs seconds). Each case
injects its input and waits for the clear error line it must cause; after
each case the process must still be alive with a bounded peak resident size.
At the end no file may exist outside the installation root under a name the
cases used, and the healthy terminal must still be polled for statistics.

Every name that tries to leave the installation root carries a marker of
this run and climbs far enough to reach the file system's root, then goes
down into the temporary directory: an escape shows as a file in /tmp or
beside the installation root.

Needs the local broker (VELMORA_NAMESRV)."""

import json
import os
import struct
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import pytest

import broker_tools
from conftest import InstallRoot, ProgramRun, program_path
from devsim_client import DevSim
from stack import QUEUE_KEY, QUEUE_TAG, namesrv, save_figure, topic_names  # noqa: F401  (fixture)
from websim_client import CFG_KEYS, MODELS, WebSim

# The cases share one velmora and run in order: one worker takes them all.
pytestmark = pytest.mark.xdist_group("test_hostile_input")

MEMORY_LIMIT_KB = 256 * 1024
COMMANDS = {"RT": "rt", "UD": "ud", "RC": "rc"}
HEALTHY_MAC = "00-B7-8D-A8-50-01"
SIM_MAC = "00:B7:8D:A8:50:01"
UP = "../" * 16                       # from any directory of the root up to "/"


def send_with_retry(namesrv, topic, tag, body, attempts=3):
    """The admin tool gives up after 3 s; on a loaded machine it is tried again."""
    for attempt in range(attempts):
        try:
            return broker_tools.send(namesrv, topic, tag, "", body)
        except (AssertionError, RuntimeError):
            if attempt == attempts - 1:
                raise
            time.sleep(2)


@dataclass
class Run:
    """The running stack and what the cases share."""
    velmora: ProgramRun
    websim: WebSim
    devsim: DevSim
    root: InstallRoot
    base: Path
    namesrv: str
    inst: str
    mark: str
    pid: int

    def escape(self, what):
        """A name that climbs out of any directory of the root into /tmp."""
        return f"{UP}tmp/{self.mark}{what}"

    def text(self):
        return self.velmora.output() + self.velmora.errors()

    def send(self, kind, command=None, raw=None):
        body = raw if raw is not None else json.dumps(
            {"messageBody": json.dumps(command, ensure_ascii=False)}, ensure_ascii=False)
        send_with_retry(self.namesrv, f"{self.inst}_{kind}", COMMANDS[kind], body)

    def send_all(self, *messages):
        """Sends (kind, command) or (kind, None, raw) messages side by side:
        each send starts a JVM."""
        with ThreadPoolExecutor(len(messages)) as pool:
            list(pool.map(lambda m: self.send(*m), messages))

    def drop_update_file(self, name, text):
        d = self.root.path / "etc" / "ledgerupdate"
        tmp = d / (name + ".part")
        tmp.write_text(text, encoding="utf-8")
        tmp.rename(d / name)

    def wait_text(self, expected, timeout=40, count=1):
        deadline = time.monotonic() + timeout
        while True:
            text = self.text()
            if text.count(expected) >= count:
                return text
            assert self.alive(), f"velmora ended while waiting for {expected!r}:\n{self.tail()}"
            if time.monotonic() > deadline:
                raise AssertionError(f"{expected!r} (x{count}) not seen within {timeout} s:\n{self.tail()}")
            time.sleep(0.2)

    def alive(self):
        try:
            state = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            return False
        return state not in ("Z", "X")

    def peak_kb(self):
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        return 0

    def tail(self):
        return ("stdout:\n" + self.velmora.output()[-3000:] + "\nstderr:\n" + self.velmora.errors()[-3000:])


# --------------------------------------------------------------- the stack --

def hostile_ledger(mark):
    esc = lambda what: f"{UP}tmp/{mark}{what}"  # noqa: E731

    def point(pid, line="1"):
        return {"id": pid, "name": "line", "lineNo": line, "voltageLevel": "10kV", "ptType": "0",
                "updateTime": "2025-06-01 08:00:00", "status": "0", "pt1": 100, "pt2": 1, "ct1": 5, "ct2": 1}

    def terminal(tid, ip, points):
        return {"id": tid, "ip": ip, "name": "PQ", "devType": "PQM-S100", "node": "1", "processNo": "1",
                "monitorData": points}

    return {"code": "200", "msg": "success", "data": [
        terminal("ST01", HEALTHY_MAC, [point("ST01-1", "1"), point("ST01-2", "2")]),
        terminal(esc("T1"), "00-B7-8D-A8-50-02", [point("HT1-1")]),
        terminal("HT2", esc("M2"), [point("HT2-1")]),
        terminal("HT3", "00-B7-8D\x1b[2J\x00/x", [point("HT3-1")]),
        terminal("HT4", "00-B7-8D-A8-50-04", [point(esc("P4"))]),
        terminal("HT5\x01\n..", "00-B7-8D-A8-50-05", [point("HT5-1")]),
        terminal("HT6", "00-B7-8D-A8-50-06", [point("HT6-1\x1b[31m"), point("HT6-2", "2")]),
    ]}


def velmora_cfg(names, namesrv, websim, gateway_port):
    inst = names["inst"]
    sections = {
        "Flag": {"FrontInst": inst, "FrontIP": "127.0.0.1", "GatewayIP": "127.0.0.1", "GatewayPort": gateway_port},
        "Ledger": {"IedCount": 300, "TerminalStatus": "[0,1]", "MonitorStatus": "[0,1]", "IcdFlag": 1},
        "Http": {key: websim.url(ep) for ep, key in CFG_KEYS.items()},
        "Queue": {**names["Queue"], "QUEUE_TAG": QUEUE_TAG, "QUEUE_KEY": QUEUE_KEY},
        "RocketMq": {**names["RocketMq"], "producer": f"P_{inst}", "Ipport": namesrv, "consumer": f"C_{inst}",
                     "ConsumerIpport": namesrv, "ConsumerChannel": "", "Testflag": 0,
                     **{f"ConsumerTopic{k}": k for k in COMMANDS}, **{f"ConsumerTag{k}": t for k, t in COMMANDS.items()}},
    }
    lines = []
    for section, keys in sections.items():
        lines += [f"[{section}]"] + [f"{k} = {v}" for k, v in keys.items()] + [""]
    return "\n".join(lines)


def names_with(marker, *tops):
    """Paths under `tops` (not following links) whose name holds `marker`."""
    found = []
    for top in tops:
        for dirpath, dirnames, filenames in os.walk(top):
            found += [os.path.join(dirpath, n) for n in dirnames + filenames if marker in n]
    return found


@pytest.fixture(scope="module")
def run(tmp_path_factory, velmora_bin):
    addr = os.environ.get("VELMORA_NAMESRV", "")
    if not addr:
        pytest.skip("VELMORA_NAMESRV not set: no local broker")
    base = tmp_path_factory.mktemp("hostile")
    tag = uuid.uuid4().hex[:10]
    mark = f"ESC{tag}"
    names = topic_names(tag)
    ledger = base / "ledger.json"
    ledger.write_text(json.dumps(hostile_ledger(mark)), encoding="utf-8")
    started = []
    try:
        websim = WebSim(ledger=str(ledger))
        started.append(websim)
        devsim = DevSim(config={"terminals": [{"mac": HEALTHY_MAC, "points": [1, 2]}]}).start()
        started.append(devsim)
        # The command topics exist before velmora subscribes them.
        with ThreadPoolExecutor(3) as pool:
            list(pool.map(lambda k: send_with_retry(addr, f"{names['inst']}_{k}", "warmup", "{}"), COMMANDS))
        root = InstallRoot(base / "root")
        (root.path / "etc" / "ledgerupdate").mkdir()
        root.write_cfg(text=velmora_cfg(names, addr, websim, devsim.port))
        velmora = ProgramRun(root, program_path("velmora"))
        started.append(velmora)
        velmora.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=60)
        r = Run(velmora, websim, devsim, root, base, addr, names["inst"], mark, velmora.daemon_pid())
        deadline = time.monotonic() + 30
        while SIM_MAC not in devsim.status()["logged_in"]:
            assert time.monotonic() < deadline, r.tail()
            time.sleep(0.2)
        yield r
    finally:
        for thing in reversed(started):
            thing.stop()


# --------------------------------------------------------------- the cases --

def icd_catalogue():
    return json.loads((Path(MODELS) / "icd.json").read_text(encoding="utf-8"))


def terminal_object(tid, ip="00-B7-8D-A8-60-01", dev_type="PQM-S100", point_ids=("P-1",)):
    return {"id": tid, "name": "hostile", "devType": dev_type, "processNo": 0, "ip": ip, "port": "102",
            "updateTime": "2025-06-01 08:00:00",
            "monitorData": [{"id": p, "name": "line", "lineNo": "1", "ptType": "0"} for p in point_ids]}


def update_command(code, *terminals):
    return {"code": code, "processNo": 0, "guid": f"ud-{uuid.uuid4().hex[:8]}", "data": list(terminals)}


def update_xml(*terminals):
    parts = []
    for t in terminals:
        points = "".join(f"<monitorData><id>{p}</id><terminal_id>{t['id']}</terminal_id><lineNo>1</lineNo>"
                         "<ptType>0</ptType></monitorData>" for p in t["points"])
        parts.append(f"<terminalData><id>{t['id']}</id><devType>PQM-S100</devType><ip>{t['ip']}</ip>"
                     f"<processNo>0</processNo><updateTime>2025-06-01 08:00:00</updateTime>{points}</terminalData>")
    return f"<?xml version=\"1.0\"?><ledger_update><guid>file</guid><add>{''.join(parts)}</add></ledger_update>"


def event_payload(count, size=0):
    """0x16 payload: three header bytes, point 1, a time, code 1, an item
    count, then `size` zero bytes where the items would be."""
    body = struct.pack(">H7H", 1, 2025, 6, 1, 8, 0, 0, 0) + struct.pack(">HH4xI", 0, 1, count)
    return (bytes(3) + body + bytes(size)).hex()


def case_ledger(r):
    """The ledger from the web service: ids, MAC texts and point ids that
    climb or hold "/", escape and control characters. A control character
    skips its terminal or point at once, shown escaped."""
    return [
        f'[LOG] refused terminal id "{r.escape("T1")}" as a log path component',
        f'[LOG] terminal HT2: address "{r.escape("M2")}" is no directory name; its logs go to "unknown"',
        'Error: ledger: terminal "HT3" skipped, its MAC text "00-B7-8D\\x1b[2J\\x00/x" holds a control character\n',
        f'[LOG] refused monitor id "{r.escape("P4")}" as a log path component',
        'Error: ledger: terminal "HT5\\x01\\x0a.." skipped, its id holds a control character\n',
        'Error: ledger: point "HT6-1\\x1b[31m" of terminal "HT6" skipped, its id holds a control character\n',
    ]


def case_update_files(r):
    """Hand-over files in etc/ledgerupdate: one not XML, one adding a
    terminal whose id climbs, one whose address and point id climb and one
    whose id holds an escape sequence."""
    r.drop_update_file("0_0_bad_add_terminal.xml", "<ledger_update><add><terminalData>")
    r.drop_update_file("0_0_hostile_add_terminal.xml", update_xml(
        {"id": r.escape("F1"), "ip": "00-B7-8D-A8-70-01", "points": ["F1-1"]},
        {"id": "HF2", "ip": r.escape("F2"), "points": [r.escape("F2P")]},
        {"id": "HF3&#x1B;[2J", "ip": "00-B7-8D-A8-70-03", "points": ["HF3-1"]}))
    return [
        "Failed to parse XML content.",
        f'[LOG] refused terminal id "{r.escape("F1")}" as a log path component',
        f'[LOG] terminal HF2: address "{r.escape("F2")}" is no directory name; its logs go to "unknown"',
        f'[LOG] refused monitor id "{r.escape("F2P")}" as a log path component',
        'Error: ledger-update file: terminal "HF3\\x1b[2J" skipped, its id holds a control character\n',
    ]


def case_update_command_ids(r):
    """Ledger-update commands naming terminals that would name files
    outside etc/ledgerupdate, or with a NUL in an address."""
    r.send_all(("UD", update_command("add_terminal", terminal_object(r.escape("U1")))),
               ("UD", update_command("delete_terminal", {"id": ".."})),
               ("UD", update_command("add_terminal", terminal_object("HU7", ip="00-B7\x00/" + r.escape("U7")))),
               ("UD", update_command("add_terminal", terminal_object("HU8\x1b[2J"))))
    return [f'Terminal id unusable as a file name: "{r.escape("U1")}"',
            'Terminal id unusable as a file name: ".."',
            "Terminal HU7: ip holds a NUL character, which a ledger-update file cannot carry",
            'Error: ledger-update command: terminal "HU8\\x1b[2J" skipped, its id holds a control character\n']


def case_update_command_size(r):
    """A ledger-update command naming more terminals than any ledger holds:
    refused whole before any file is written."""
    r.send("UD", {"code": "delete_terminal", "processNo": 0, "guid": "ud-size", "data": [0] * 20001})
    return ["ledger update command refused: more than 20000 terminals in one command (20001)\n"]


def case_model_id_climbs(r):
    """The ICD service names a model whose id climbs directories."""
    cat = icd_catalogue()
    cat["data"].append({"id": r.escape("MODEL"), "devType": "PQM-EVIL", "fileName": "x.xml",
                        "filePath": "icd/PQM-S100.xml", "updateTime": "2025-05-20 12:00:00"})
    r.websim.set_icd(cat)
    r.send("UD", update_command("add_terminal", terminal_object("HU3", dev_type="PQM-EVIL")))
    return [f"Error: ICD model id refused as file name: {r.escape('MODEL')}",
            "Warning: no ICD model returned for type: PQM-EVIL"]


def case_icd_garbage(r):
    """The ICD service answers plain text, then more than any reply may be;
    the model file download never ends."""
    r.websim.fail("icd", "text", count=3, body="<html>busy</html>")
    r.send("UD", update_command("add_terminal", terminal_object("HU4")))
    r.wait_text("parse_model_web failed for type: PQM-S100")
    r.websim.fail("icd", "large", count=3, size=70_000_000)
    r.send("UD", update_command("add_terminal", terminal_object("HU5")))
    r.wait_text("parse_model_web failed for type: PQM-S100", count=2)
    # The model file download then streams without end: 64 MiB through the
    # simulator takes a loaded 2-core machine most of a minute.
    r.websim.fail("filedownload", "endless", count=1, duration=120)
    r.send("UD", update_command("add_terminal", terminal_object("HU6")))
    return ["Attempt 3 parse error: ",
            ("web reply refused: larger than 67108864 bytes from " + r.websim.url("icd"), 3),
            ("web reply refused: larger than 67108864 bytes from " + r.websim.url("filedownload"), 1, 120),
            "Error: Unable to download file."]


def case_malformed_commands(r):
    """Commands that are no JSON, nested 60000 deep, or 120 kB of text."""
    deep = "[" * 60000 + "]" * 60000
    r.send_all(("RT", None, "{{{ not json"), ("UD", None, json.dumps({"messageBody": deep})), ("RC", None, deep),
               ("UD", None, json.dumps({"messageBody": "x" * 120_000})))
    # What is nested too deep is refused as JSON the commands do not read:
    # the recall's envelope, and the ledger update's command like the one of
    # plain text.
    return ["Failed to parse JSON message: ",
            "Error parsing JSON: [json.exception.parse_error.101] parse error: nested deeper than 64 levels",
            ("Failed to parse 'messageBody' JSON.", 2)]


def case_recall_spans(r):
    """A recall of 130 years, and one whose ids times intervals make
    millions of requests from 70 kB."""
    r.send_all(("RC", {"guid": "rc-span", "data": [{"monitorId": ["ST01-1"], "dataType": "", "timeInterval": [
                   "1970-01-02 00:00:00~2099-12-31 23:59:59"]}]}),
               ("RC", {"guid": "rc-mult", "data": [{"monitorId": ["ST01-1"] * 1200, "dataType": "", "timeInterval": [
                   "2025-01-01 00:00:00~2025-01-01 00:10:00"] * 1200}]}))
    return ["recall command refused: more than 10000 pieces in one command",
            "recall command refused: more than 10000 requests in one command"]


def case_realtime_requests(r):
    """Real-time commands for a terminal id that climbs and for a point
    beyond 16 bits (refused, not cut to point 1), then a device that never
    ends its real-time chain."""
    r.devsim.fault("wrong_packet", mac=SIM_MAC, on=[0x04], delta=1, count=2)
    r.send_all(("RT", {"devSeries": r.escape("RT"), "line": 1, "realData": True, "soeData": False, "limit": 1,
                       "guid": "rt-esc"}),
               ("RT", {"devSeries": "ST01", "line": 65537, "realData": True, "soeData": False, "limit": 1,
                       "guid": "rt-wide"}),
               ("RT", {"devSeries": "ST01", "line": 1, "realData": True, "soeData": False, "limit": 1,
                       "guid": "rt-chain"}))
    return [f"[set_real_state_count] Device not found: {r.escape('RT')}",
            '[rtdata] command refused: "line" 65537 is outside 1..65535',
            "[Device ST01] Real-time packet 2 received while packet 1 was requested; real-time chain ended"]


def case_device_counts(r):
    """An event report claiming 2^32-1 items, in a short frame and in a frame
    of the largest length the length field can give."""
    r.devsim.call("push", mac=SIM_MAC, code=0x16, payload=event_payload(0xFFFFFFFF))
    r.devsim.call("push", mac=SIM_MAC, code=0x16, payload=event_payload(0xFFFFFFFF, 65534 - 3 - 28))
    return [("[Device ST01] Frame dropped, decoding failed: Insufficient data for body", 2)]


def case_waveform_names(r):
    """Waveform file names with "../" that climb out, and with a NUL
    followed by a climb: the files land in the terminal's waveform directory.
    The event report meanwhile meets a web service that never answers."""
    r.devsim.call("push", mac=SIM_MAC, wave={"kind": 1, "cpu": 1, "name": "PQ1_nul.cfg\x00/" + UP + "etc/x"})
    r.websim.fail("event", "delay", count=1, delay=15)
    r.devsim.wave_event(SIM_MAC, cpu=1, time="2025-06-01 08:00:00.250", kind=1, base=r.escape("W"))
    # Relative to the working directory, the installation's bin.
    return ["Generated filenames: PQ1_nul.cfg PQ1_nul.dat \n", "web failed, res code: Timeout was reached (",
            f"File saved: wave/{HEALTHY_MAC}/{r.mark}W.cfg\n", f"File saved: wave/{HEALTHY_MAC}/{r.mark}W.dat\n"]


def frame(code, payload):
    """A general device frame, built here from the frame layout."""
    body = bytes([code]) + payload
    return (b"\xeb\x90\x00\x00" + struct.pack(">H", len(body)) + b"\x00\xff" + body
            + bytes([sum(body) & 0xFF, 0x16]))


def case_waveform_report_burst(r):
    """105 waveform-file reports for one point in one write: the point keeps
    the newest 100 file groups waiting for their files, each older one given
    up with its reason."""
    burst = b"".join(frame(0x17, bytes(3) + bytes([1, 1]) + f"PQ1_burst{i:03d}.cfg".encode())
                     for i in range(105))
    r.devsim.call("push", mac=SIM_MAC, raw=burst.hex())
    return [("(point 1: more than 100 groups waiting for their files at the point)", 5)]


CASES = [
    case_ledger,
    case_update_files,
    case_update_command_ids,
    case_update_command_size,
    case_model_id_climbs,
    case_icd_garbage,
    case_malformed_commands,
    case_recall_spans,
    case_realtime_requests,
    case_device_counts,
    case_waveform_names,
    case_waveform_report_burst,
]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__[5:] for c in CASES])
def test_hostile_input(run, case):
    for expected in case(run):
        # (text, count[, seconds]) or the text alone
        text, count, *wait = expected if isinstance(expected, tuple) else (expected, 1)
        run.wait_text(text, count=count, timeout=wait[0] if wait else 40)
    assert run.alive(), run.tail()
    peak = run.peak_kb()
    assert peak < MEMORY_LIMIT_KB, f"peak resident {peak} kB after {case.__name__}"


def test_nothing_outside_the_root_and_the_terminal_still_served(run):
    assert run.alive(), run.tail()
    # Names that climbed stayed inside: nothing in /tmp or beside the root.
    outside = [n for n in os.listdir("/tmp") if run.mark in n]
    inside = set(names_with(run.mark, run.root.path))
    outside += [p for p in names_with(run.mark, run.base.parent) if p not in inside]
    assert outside == []
    # The healthy terminal is still asked for its statistics time.
    since = time.time()
    deadline = time.monotonic() + 45   # one 20 s round, with room for a loaded machine
    while True:
        asked = [f for f in run.devsim.received(SIM_MAC) if f["kind"] == "stat_time" and f["t"] > since]
        if asked or time.monotonic() > deadline:
            break
        time.sleep(1)
    assert asked, run.tail()
    peak = run.peak_kb()
    figure = f"hostile-input table: {len(CASES)} cases, peak resident {peak // 1024} MiB"
    print(figure)
    save_figure(figure)
    assert peak < MEMORY_LIMIT_KB
