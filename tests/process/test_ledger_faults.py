"""The ledger, the commands and the process's resources under faults, against
the simulators and the local broker (VELMORA_NAMESRV):

- a model service that never answers holds up the ledger update that needs
  it, and nothing else: heartbeats keep their period, the shell answers;
- changes of one terminal take effect in the order they came, each answered;
- real-time commands naming ids nobody serves cost no memory per id;
- a process whose share of the ledger lies past the first 20 000 items
  takes it; addresses that are no MAC get no link, a name that is not UTF-8
  costs nothing;
- threads the system refuses are said, never a SIGABRT;
- a full disk costs console lines, not the console.
"""

import json
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import broker_tools
from shell_client import ShellClient
from stack import DEFAULT_TERMINALS, Stack, ledger_reply, namesrv, record, wait_for  # noqa: F401  (fixture)

KINDS = {"RT": "rt", "UD": "ud"}



def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def envelope(command):
    return json.dumps({"messageBody": json.dumps(command, ensure_ascii=False, separators=(",", ":"))},
                      ensure_ascii=False, separators=(",", ":"))


def send_lines(namesrv, topic, tag, lines, gap_ms=0):
    """Sends each line as one message, `gap_ms` apart, through RocketMQ's own
    Java client."""
    for i, line in enumerate(lines):
        if i and gap_ms:
            time.sleep(gap_ms / 1000)
        broker_tools.send(namesrv, topic, tag, "", line, timeout=300)


class FaultStack:
    """A Stack whose velmora takes real-time and ledger-update commands and
    opens the test shell."""

    def __init__(self, stack, namesrv, shell_port):
        self.stack = stack
        self.namesrv = namesrv
        self.shell_port = shell_port
        self.inst = stack.names["inst"]

    @property
    def velmora(self):
        return self.stack.velmora

    def send(self, kind, commands, gap_ms=0):
        send_lines(self.namesrv, f"{self.inst}_{kind}", KINDS[kind], [envelope(c) for c in commands], gap_ms)

    def replies(self, guid=None):
        # A reply sent again by the producer after a send that timed out (but
        # was stored) keeps its message id: the platform takes it once.
        out = []
        stored = broker_tools.read(self.namesrv, self.stack.names["RocketMq"]["Topic_Reply_Topic"])
        for m in broker_tools.unique_messages(stored):
            try:
                r = json.loads(m.body)
            except ValueError:
                continue
            if guid is None or r.get("guid") == guid:
                out.append(r)
        return out

    def results(self, guid):
        return [r["result"] for r in self.replies(guid) if r.get("step") == "2"]

    def wait_results(self, guids, count=1, timeout=90):
        """{guid: [step-2 results]} once each guid has `count` of them."""
        deadline = time.monotonic() + timeout
        while True:
            got = {}
            for r in self.replies():
                if r.get("guid") in guids and r.get("step") == "2":
                    got.setdefault(r["guid"], []).append(r["result"])
            if all(len(got.get(g, [])) >= count for g in guids) or time.monotonic() > deadline:
                return got
            self.velmora.reap()
            time.sleep(2)

    def shell(self, line):
        """(seconds, text) of one shell command on a fresh session."""
        client = ShellClient(self.shell_port, timeout=120).start()
        try:
            started = time.monotonic()
            text = client.command(line.encode()).decode("utf-8", "replace")
            return time.monotonic() - started, text
        finally:
            client.close()

    def heartbeats_ms(self):
        topic = self.stack.names["RocketMq"]["Heart_Beat_Topic"]
        return sorted(m.store_ms for m in broker_tools.read(self.namesrv, topic))


@pytest.fixture
def fault_stack(tmp_path, namesrv, velmora_bin):
    """fault_stack(**Stack options) -> a started FaultStack."""
    stacks = []

    def start(workdir=None, subdir=None, **options):
        # A consumer group of its own (named after the subdirectory): the
        # group of an earlier run lingers on the broker for a while and
        # would be given a share of the command queues.
        subdir = subdir or f"faults{uuid.uuid4().hex[:8]}"
        options["velmora_args"] = ("-d", subdir, *options.get("velmora_args", ()))
        stack = Stack(workdir or tmp_path / f"stack{len(stacks)}", namesrv, **options)
        port = free_port()
        stack.names["RocketMq"].update({"Testflag": "1", "TestPort": str(port)})
        for kind, tag in KINDS.items():
            stack.names["RocketMq"][f"ConsumerTopic{kind}"] = kind
            stack.names["RocketMq"][f"ConsumerTag{kind}"] = tag
        # A message of another tag makes each command topic.
        with ThreadPoolExecutor(len(KINDS)) as pool:
            list(pool.map(lambda kind: send_lines(namesrv, f"{stack.names['inst']}_{kind}", "warmup", ["{}"]),
                          KINDS))
        stacks.append(stack)
        stack.start()
        return FaultStack(stack, namesrv, port)

    yield start
    for stack in stacks:
        stack.stop()


def wait_consuming(fs, timeout=90):
    fs.velmora.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=timeout)
    fs.velmora.wait_for("Thread monitoring system started with 10 workers\n", timeout=timeout)


def update_terminal(terminal_id, name, dev_type="PQM-S100", mac="00-B7-8D-A8-50-01"):
    return {"id": terminal_id, "name": name, "devType": dev_type, "processNo": 0, "ip": mac, "port": "102",
            "updateTime": "2025-06-01 08:00:00",
            "monitorData": [{"id": f"{terminal_id}-1", "name": "line 1", "voltageLevel": "10kV", "status": "0",
                             "lineNo": "1", "ptType": "0"}]}


# ------------------------------------------------ slow model service --

def test_a_model_service_that_never_answers_holds_up_only_the_ledger_update(fault_stack):
    """Five added terminals whose device model the service never gives (each
    of its three attempts runs into the 10 s time-out). Before, the update
    held the ledger lock for every terminal's attempts: 150 s without a
    heartbeat, shell or command. Now the models are asked without the lock:
    the timer keeps its 30 s heartbeat, the shell answers within a second
    all the while, and each terminal is answered."""
    fs = fault_stack(terminals=DEFAULT_TERMINALS[:1],
                     websim_setup=lambda w: w.fail("icd", "delay", delay=15))
    wait_consuming(fs)
    ids = [f"M{uuid.uuid4().hex[:6]}{n}" for n in range(5)]
    sent = time.time()
    fs.send("UD", [{"code": "add_terminal", "processNo": 0, "guid": "slow-model",
                    "data": [update_terminal(i, f"{i} monitor", mac="00-B7-8D-A8-51-%02X" % n)
                             for n, i in enumerate(ids)]}])
    wait_for("the model request", lambda: fs.stack.websim.requests("icd"), 30, fs.stack)
    shell_seconds = []
    while len(shell_seconds) < 4:
        took, text = fs.shell("ledger ST01")
        assert "|-- terminal_name    : ST01 PQ monitor" in text, text[-500:]
        shell_seconds.append(took)
        time.sleep(5)
    got = fs.wait_results({"slow-model"}, count=5)
    answered = time.time()
    beats = fs.heartbeats_ms()
    # The heartbeats around the update: none more than a period (and a
    # second of pacing) after the one before.
    around = [b for b in beats if sent * 1000 - 31000 <= b <= answered * 1000 + 31000]
    gaps = [(b - a) / 1000 for a, b in zip(around, around[1:])]
    record(f"ledger update of 5 terminals, model service silent: answered after {answered - sent:.0f} s; "
           f"heartbeat gaps meanwhile {[round(g, 1) for g in gaps]} s; shell answers in "
           f"{max(shell_seconds):.2f} s at most")
    assert sorted(got["slow-model"]) == sorted(f"终端 id: {i} 台账更新失败，未找到装置型号" for i in ids)
    assert len(fs.stack.websim.requests("icd")) == 3   # one type: asked once per pass, three attempts
    assert max(shell_seconds) < 1.0, shell_seconds
    assert len(around) >= 2 and max(gaps) < 33, gaps


# ------------------------------------------- order of changes --

def test_changes_of_one_terminal_apply_in_the_order_they_came(fault_stack):
    """A delete and an add of one terminal 0.1 s apart, then two changes of
    another before a pass. Before, additions went first whatever came first
    (the terminal deleted after its new addition was gone) and a second file
    replaced the first (its command never answered)."""
    fs = fault_stack(terminals=DEFAULT_TERMINALS)
    wait_consuming(fs)
    fs.send("UD", [{"code": "delete_terminal", "processNo": 0, "guid": "o-del", "data": [{"id": "ST02"}]},
                   {"code": "add_terminal", "processNo": 0, "guid": "o-add",
                    "data": [update_terminal("ST02", "ST02 again", dev_type="PQM-D200", mac="00-B7-8D-A8-10-02")]},
                   {"code": "ledger_modify", "processNo": 0, "guid": "o-m1",
                    "data": [update_terminal("ST03", "ST03 first", mac="00-B7-8D-A8-10-03")]},
                   {"code": "ledger_modify", "processNo": 0, "guid": "o-m2",
                    "data": [update_terminal("ST03", "ST03 second", mac="00-B7-8D-A8-10-03")]}], gap_ms=100)
    got = fs.wait_results({"o-del", "o-add", "o-m1", "o-m2"})
    _, st02 = fs.shell("ledger ST02")
    _, st03 = fs.shell("ledger ST03")
    record(f"delete then add 0.1 s apart, two modifications before a pass: answers {got}")
    assert got == {"o-del": ["终端 id: ST02 台账删除成功"], "o-add": ["终端 id: ST02 台账添加成功"],
                   "o-m1": ["终端 id: ST03 台账修改成功"], "o-m2": ["终端 id: ST03 台账修改成功"]}, got
    assert "|-- terminal_name    : ST02 again" in st02, st02[-800:]
    assert "|-- terminal_name    : ST03 second" in st03, st03[-800:]


# ------------------------------------------- ids from outside --

def vm_rss_kb(pid):
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", text, re.M).group(1))


def test_real_time_commands_naming_ids_nobody_serves_cost_no_memory_per_id(fault_stack):
    """10 000 real-time commands, each naming its own 1 KB terminal id.
    Before, each id kept a console-limiter entry for ever (+9 MB). Every
    command also costs memory for a while whatever it names (its records
    wait in the send queue for the paced producer), so the figure is the
    growth of 10 000 commands naming distinct ids less that of 10 000
    naming one id."""
    fs = fault_stack(terminals=DEFAULT_TERMINALS[:1])
    wait_consuming(fs)
    pid = fs.velmora.daemon_pid()
    count = 10000
    refused = "[rtdata] devSeries of 1024 bytes refused"

    def command(n):
        return {"devSeries": f"U{n:06d}" + "x" * 1017, "line": 1, "realData": True, "soeData": False, "limit": 1}

    def send_and_settle(commands, done_before):
        fs.send("RT", commands)
        wait_for("the commands taken", lambda: fs.velmora.errors().count(refused) >= done_before + len(commands),
                 120, fs.stack, interval=1)
        time.sleep(3)   # the console flushed, the consume threads idle
        return vm_rss_kb(pid)

    assert len(command(0)["devSeries"]) == 1024
    before = vm_rss_kb(pid)
    same = send_and_settle([command(0)] * count, 0)
    distinct = send_and_settle([command(n) for n in range(1, count + 1)], count)
    per_id_kb = (distinct - same) - (same - before)
    record(f"{count} real-time commands naming distinct 1 KB ids: resident memory {(distinct - same) / 1024:+.1f} MiB, "
           f"against {(same - before) / 1024:+.1f} MiB for {count} naming one id: {per_id_kb / 1024:+.1f} MiB "
           f"for the ids")
    assert per_id_kb < 5 * 1024, (before, same, distinct)


# ------------------------------------------- the ledger reply --

def test_a_share_past_the_first_20000_items_is_taken_and_linked(fault_stack):
    """100 000 ledger items of which this process's (-s 1_2) come last.
    Before, the cap counted every item before the share was taken: the
    process loaded none and ran doing nothing."""
    terminals = DEFAULT_TERMINALS
    reply = ledger_reply(terminals)
    others = [{"id": f"O{n:06d}", "ip": "00-11-22-33-%02X-%02X" % (n // 256 % 256, n % 256), "name": "other",
               "devType": "PQM-S100", "node": "2", "monitorData": []} for n in range(100000 - len(terminals))]
    reply["data"] = others + reply["data"]
    fs = fault_stack(terminals=terminals, velmora_args=("-s", "1_2"),
                     websim_setup=lambda w: w.set_ledger(reply))
    started = time.monotonic()
    assert fs.stack.wait_logged_in(90), fs.stack.diagnostics()
    out = fs.velmora.output()
    record(f"100 000 ledger items, this process's 3 last: {len(terminals)} linked "
           f"{time.monotonic() - started:.0f} s after start")
    assert "terminal_ledger_num: 3\n" in out
    assert "terminals of this process" not in fs.velmora.errors()


def test_addresses_that_are_no_mac_get_no_link_and_a_name_not_utf8_costs_nothing(fault_stack, tmp_path):
    """Five terminals whose address is no MAC (letters, five and seven
    octets, empty, null) and one name holding a byte that is not UTF-8.
    Before, the five logged in with MAC 00:00:00:00:00:00, and the one byte
    made the whole reply refused (no terminal linked, five minutes' wait)."""
    terminals = DEFAULT_TERMINALS
    reply = ledger_reply(terminals)
    bad = {"BADZ": "zz-zz-zz-zz-zz-zz", "BAD5": "00-B7-8D-A8-60", "BAD7": "00-B7-8D-A8-60-01-02",
           "BADE": "", "BADN": None}
    for tid, addr in bad.items():
        reply["data"].append({"id": tid, "ip": addr, "name": tid, "devType": "PQM-S100", "node": "1",
                              "monitorData": []})
    body = json.dumps(reply, ensure_ascii=False).encode("utf-8")
    body = body.replace(b'"ST02 PQ monitor"', b'"ST02 \xff monitor"', 1)
    assert b"\xff" in body
    body_file = tmp_path / "ledger-reply.json"
    body_file.write_bytes(body)
    fs = fault_stack(terminals=terminals, websim_setup=lambda w: w.fail(
        "device", "body", body_file=str(body_file), content_type="application/json"))
    assert fs.stack.wait_logged_in(90), fs.stack.diagnostics()
    time.sleep(2)
    err = fs.velmora.errors()
    refused = [tid for tid, addr in bad.items()
               if f'[Device {tid}] refused: its address "{"N/A" if addr is None else addr}" is no MAC' in err]
    violations = [v["what"] for v in fs.stack.devsim.violations()]
    _, st02 = fs.shell("ledger ST02")
    record(f"5 addresses that are no MAC: {len(refused)} refused with a line, "
           f"{sum('00:00:00:00:00:00' in v for v in violations)} zero-MAC logins; a name with a byte not UTF-8: "
           f"{len(fs.stack.logged_in())} of {len(terminals)} terminals linked")
    assert refused == list(bad), err[-3000:]
    assert not any("login for unknown MAC" in v for v in violations), violations
    assert "ledger reply: 1 text(s) that are not UTF-8 read as device text" in err
    assert "|-- terminal_name    : ST02 \\xff monitor" in st02, st02[-800:]


# ------------------------------------------- threads refused --

THREAD_USER = 64123   # a user of its own: root is held to no thread limit


def test_threads_the_system_refuses_are_said_never_an_abort(fault_stack, velmora_bin):
    """Under a thread limit with room for two threads beyond those Front
    starts: the client's consume pool and whatever else the system refuses
    are said, each in a line naming the thread, the process never ends by
    SIGABRT, and when it ends (a slot thread refused) it is with status 1
    and the line saying which. Before, the pool's joinable threads ended the
    process by std::terminate."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run velmora as a user of its own")
    if subprocess.run(["pgrep", "-u", str(THREAD_USER)], capture_output=True).returncode == 0:
        pytest.fail(f"processes of user {THREAD_USER} are running: they take from its thread limit")
    cpus = os.cpu_count() or 1
    # The daemon's threads once Front has started: main, console flusher,
    # slot 0, Front's idle pool (one per cpu), the report workers, the
    # waveform upload workers (Http.UploadWorkers, 4 by default), the
    # requested-file upload worker, Front's four threads. (The starting
    # process holds the logging library's thread pool too, but forks before
    # any of these.)
    base = 13 + cpus
    limit = base + 2
    work = Path(tempfile.mkdtemp(prefix="velmora-threads-", dir="/tmp"))
    fs = None
    try:
        work.chmod(0o755)
        for sub in ("root", "root/bin", "root/config", "root/etc", "root/dat"):
            (work / sub).mkdir(exist_ok=True)
            os.chown(work / sub, THREAD_USER, THREAD_USER)

        def limited():
            resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
            os.setgid(THREAD_USER)
            os.setuid(THREAD_USER)

        fs = fault_stack(workdir=work, terminals=DEFAULT_TERMINALS[:1], velmora_preexec=limited)
        # Front's start takes a few seconds, the slot threads follow 3 s later.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not any(st != 0 for st in fs.velmora.exits.values()):
            fs.velmora.reap()
            time.sleep(0.5)
        err, out = fs.velmora.errors(), fs.velmora.output()
        said = sorted(set(re.findall(r"cannot start (thread [A-Za-z]+|[a-z -]+? (?:thread(?: [0-9]+ of [0-9]+)?|worker))",
                                     err + out)))
        ended = {pid: st for pid, st in fs.velmora.exits.items() if st != 0}
        record(f"thread limit {limit} ({cpus} cpus): refused and said: {said}; process ended: {ended or 'no'}"
               f"{'; ' + m.group(0) if (m := re.search(r'Failed to create [a-z ]+ [0-9]', out)) else ''}")
        assert "terminate called" not in err
        assert all(st >= 0 for st in fs.velmora.exits.values()), fs.velmora.exits   # no signal
        assert said, (err + out)[-3000:]
        for st in ended.values():
            assert st == 1
            assert "[velmorathread] initialisation failed, the process ends: " in err
        # Whichever thread is the first past the limit (the command
        # consumer's, or a worker's when the workers' counts grow), the
        # process ends naming it, instead of retrying with a console line
        # each time, or publishing while it never receives a command.
        assert ended, (err + out)[-3000:]
        assert re.search(r"initialisation failed, the process ends: .*cannot start ", err), err[-3000:]
    finally:
        if fs is not None:
            fs.stack.stop()   # before its root goes: the daemon is found by its working directory
        shutil.rmtree(work, ignore_errors=True)


# ------------------------------------------- a full disk --

def test_a_full_disk_costs_console_lines_not_the_console(fault_stack, tmp_path):
    """velmora's log directory on a small file system that fills up and
    then has room again. Before, console.out stayed silent until a restart
    (the failed write left the stream failed)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a small file system")
    work = tmp_path / "stack"
    subdir = f"faults{uuid.uuid4().hex[:8]}"
    log_dir = work / "root" / subdir / "processNo0" / "log"
    log_dir.mkdir(parents=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(log_dir)]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        fs = fault_stack(workdir=work, subdir=subdir, terminals=DEFAULT_TERMINALS)
        assert fs.stack.wait_logged_in(60), fs.stack.diagnostics()
        console = log_dir / "console.out"
        filler = log_dir / "filler"
        with open(filler, "wb") as fh:
            try:
                while True:
                    fh.write(b"\0" * 65536)
                    fh.flush()
            except OSError:
                pass
        full_size = console.stat().st_size
        # The links go on printing (a statistics round every 20 s).
        time.sleep(25)
        silent_size = console.stat().st_size
        filler.unlink()
        wait_for("the lost lines told", lambda: "line(s) lost: writing this stream failed" in
                 console.read_text(encoding="utf-8", errors="replace"), 30, fs.stack)
        # And the console goes on after the notice.
        told_size = console.stat().st_size
        wait_for("the console growing again", lambda: console.stat().st_size > told_size + 200, 40, fs.stack)
        text = console.read_text(encoding="utf-8", errors="replace")
        lost = int(re.search(r"\[console\] (\d+) line\(s\) lost: writing this stream failed", text).group(1))
        grown = console.stat().st_size - silent_size
        record(f"console on a full disk: {lost} lines lost and told; {grown} bytes written once there was room "
               f"(size when full {full_size}, after 25 s full {silent_size})")
        assert lost > 0
        # The notice starts on a line of its own.
        assert "\n[console] " in text
    finally:
        subprocess.run(["umount", "-l", str(log_dir)])
