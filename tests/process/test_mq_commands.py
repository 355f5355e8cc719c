"""The platform's commands against a running velmora, sent as the platform
sends them (an envelope whose "messageBody" holds the command) with the
broker's own admin tool, and their effect read back from the reply topic,
the device simulator, the data topics and the installation root.

Needs the local broker (VELMORA_NAMESRV)."""

import json
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

import broker_tools
from conftest import ProgramRun, program_path
from stack import DEFAULT_TERMINALS, Stack, namesrv, parse_data_message  # noqa: F401  (fixture)

COMMANDS = {"RT": "rt", "UD": "ud", "RC": "rc", "SET": "set", "LOG": "log"}
ST01 = DEFAULT_TERMINALS[0]


def send_with_retry(namesrv, topic, tags, keys, body, attempts=3):
    """The admin tool's send gives up after 3 s; on a loaded machine it is
    tried again rather than failing the test."""
    for attempt in range(attempts):
        try:
            return broker_tools.send(namesrv, topic, tags, keys, body)
        except (AssertionError, RuntimeError):
            if attempt == attempts - 1:
                raise
            time.sleep(2)


def envelope(command):
    return json.dumps({"messageBody": json.dumps(command, ensure_ascii=False, separators=(",", ":"))},
                      ensure_ascii=False, separators=(",", ":"))


class CommandStack:
    def __init__(self, stack, namesrv):
        self.stack = stack
        self.namesrv = namesrv
        self.inst = stack.names["inst"]
        self.reply_topic = stack.names["RocketMq"]["Topic_Reply_Topic"]

    @property
    def velmora(self):
        return self.stack.velmora

    def send(self, command_kind, command, key=""):
        send_with_retry(self.namesrv, f"{self.inst}_{command_kind}", COMMANDS[command_kind], key,
                        envelope(command))

    def replies(self):
        out = []
        for m in broker_tools.read(self.namesrv, self.reply_topic):
            try:
                out.append(json.loads(m.body))
            except ValueError:
                pass
        return out

    def wait_reply(self, guid, result, step, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            got = [r for r in self.replies() if r.get("guid") == guid]
            if any(r.get("result") == result and r.get("step") == step for r in got):
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"no reply {step!r} {result!r} for {guid} within {timeout} s; have {got}\n"
                                     + self.stack.diagnostics())
            time.sleep(2)


@pytest.fixture
def command_stack(tmp_path, namesrv, velmora_bin):
    """command_stack(terminals=...) -> a started stack whose velmora subscribes
    the five command topics; the topics exist before it starts."""
    stacks = []

    def start(terminals=DEFAULT_TERMINALS):
        stack = Stack(tmp_path / f"stack{len(stacks)}", namesrv, terminals=terminals)
        for kind, tag in COMMANDS.items():
            stack.names["RocketMq"][f"ConsumerTopic{kind}"] = kind
            stack.names["RocketMq"][f"ConsumerTag{kind}"] = tag
        inst = stack.names["inst"]
        # A message of another tag makes each topic; velmora consumes it unheard.
        with ThreadPoolExecutor(2) as pool:
            list(pool.map(lambda kind: send_with_retry(namesrv, f"{inst}_{kind}", "warmup", "", "{}"), COMMANDS))
        stacks.append(stack)
        stack.start()
        stack.velmora.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=60)
        return CommandStack(stack, namesrv)

    yield start
    for stack in stacks:
        stack.stop()


def test_realtime_command_reaches_the_device_and_the_realtime_topic(command_stack):
    cs = command_stack(terminals=(ST01,))
    assert cs.stack.wait_logged_in(60), cs.stack.diagnostics()
    guid = f"rt-{uuid.uuid4().hex[:8]}"
    cs.send("RT", {"devSeries": ST01.id, "line": 1, "realData": True, "soeData": False, "limit": 10, "guid": guid},
            key="rt-key")
    cs.wait_reply(guid, "收到三秒数据指令", "1")

    deadline = time.monotonic() + 60
    while True:
        requests = [f for f in cs.stack.devsim.received(ST01.sim_mac) if f["kind"] == "realtime"]
        if len(requests) >= 6 or time.monotonic() > deadline:
            break
        time.sleep(1)
    assert len(requests) >= 6, f"real-time requests seen: {len(requests)}\n{cs.stack.diagnostics()}"

    rt_topic = cs.stack.names["Queue"]["RTDataTopic"]
    deadline = time.monotonic() + 60
    while True:
        messages = [parse_data_message(m.body) for m in broker_tools.read(cs.namesrv, rt_topic)]
        if messages or time.monotonic() > deadline:
            break
        time.sleep(2)
    assert messages, f"nothing on the real-time topic\n{cs.stack.diagnostics()}"
    assert {(m.id, m.cpu) for m in messages} == {(ST01.key, 1)}


def test_ledger_update_adds_then_deletes_a_terminal(command_stack):
    cs = command_stack(terminals=(ST01,))
    root = cs.stack.root
    new_id = f"NEW{uuid.uuid4().hex[:6]}"

    def add(guid, terminal_id):
        cs.send("UD", {"code": "add_terminal", "processNo": 0, "guid": guid, "data": [{
            "id": terminal_id, "name": "added PQ monitor", "org_name": "Org", "maint_name": "M",
            "stationName": "S", "manufacturer": "Example", "status": "1", "devType": "PQM-S100",
            "devKey": "k", "series": "s", "processNo": 0, "ip": "00-B7-8D-A8-30-01", "port": "102",
            "updateTime": "2025-06-01 08:00:00",
            "monitorData": [{"id": f"{terminal_id}-{n}", "name": f"line {n}", "voltageLevel": "10kV",
                             "status": "0", "lineNo": str(n), "ptType": "0"} for n in (1, 2)]}]})

    # The ledger-update directory velmora made at start is gone: the platform is told.
    (root.path / "etc" / "ledgerupdate").rmdir()
    add("ud-nodir", new_id)
    cs.wait_reply("ud-nodir", f"终端 id: {new_id} 台账更新失败，无法写入台账", "2")

    (root.path / "etc" / "ledgerupdate").mkdir()
    add("ud-add", new_id)
    got = cs.wait_reply("ud-add", f"终端 id: {new_id} 台账添加成功", "2")
    assert ("1", "收到台账更新指令") in [(r["step"], r["result"]) for r in got]
    log_dir = root.log_dir()
    deadline = time.monotonic() + 10
    while not list(log_dir.rglob(f"{new_id}.log")) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert list(log_dir.rglob(f"{new_id}.log")), f"no log file of the added terminal under {log_dir}"
    assert list(log_dir.rglob(f"{new_id}-1.log")), "no log file of its first point"
    assert ["PQM-S100"] in [r["json"] for r in cs.stack.websim.requests("icd")]
    assert list((root.path / "etc" / "ledgerupdate").iterdir()) == []

    cs.send("UD", {"code": "delete_terminal", "processNo": 0, "guid": "ud-del", "data": [{"id": new_id}]})
    cs.wait_reply("ud-del", f"终端 id: {new_id} 台账删除成功", "2")
    # Gone from the ledger: a second deletion finds nothing.
    cs.send("UD", {"code": "delete_terminal", "processNo": 0, "guid": "ud-del2", "data": [{"id": new_id}]})
    cs.wait_reply("ud-del2", f"终端 id: {new_id} 台账删除失败，未找到终端", "2")

    change_log = (root.path / "etc" / "LedgerUpdate.log").read_text(encoding="utf-8")
    assert f"<new>\n{new_id}\taddtime:" in change_log
    assert f"<delete>\n{new_id}\tdeletetime:" in change_log
    assert change_log.count(new_id) == 2, change_log

    # A malformed command is consumed once, not redelivered.
    cs.send("UD", {"code": "add_terminal", "processNo": 0, "guid": "ud-bad", "data": [{"id": "X", "name": 5}]})
    deadline = time.monotonic() + 20
    while "Type error in ledger update command" not in cs.velmora.errors() and time.monotonic() < deadline:
        time.sleep(0.5)
    time.sleep(5)
    assert cs.velmora.errors().count("Type error in ledger update command") == 1
    assert not [r for r in cs.replies() if r.get("guid") == "ud-bad"]


def test_log_recall_and_delete_commands(command_stack):
    cs = command_stack(terminals=(ST01,))
    cs.send("LOG", {"guid": "log-1", "code": "set_log", "processNo": 0, "id": ST01.id, "level": "terminal",
                    "grade": "DEBUG", "logtype": "com", "frontType": "velmora"})
    cs.wait_reply("log-1", "收到实时日志指令", "1")

    cs.send("RC", {"guid": "rc-1", "data": [{"monitorId": [], "dataType": "",
                                             "timeInterval": ["2025-08-07 00:00:00~2025-08-07 02:30:00"]}]})
    cs.wait_reply("rc-1", "收到补招指令", "1")
    out = cs.velmora.wait_for("mp_id ST01-2 start_time 2025-08-07 00:00:00 end_time 2025-08-07 02:30:00",
                              timeout=30)
    assert "mp_id ST01-1 start_time 2025-08-07 00:00:00" in out

    cs.send("SET", {"guid": "set-del", "code": "set_process", "processNo": 0, "fun": "delete",
                    "frontType": "velmora", "processNum": 1})
    cs.wait_reply("set-del", "收到删除进程指令,这个进程将会重启 ", "1")
    assert cs.velmora.wait_exit_status(241, timeout=40), (
        f"velmora did not end with status 241: {cs.velmora.exits}\n{cs.stack.diagnostics()}")

    # Started again with the same consumer group: the delete was committed
    # before the end and does not come back.
    again = ProgramRun(cs.stack.root, program_path("velmora"))
    try:
        again.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=60)
        time.sleep(25)
        assert "process set Callback received message: " not in again.output()
        assert again.daemon_pids(), "the restarted velmora ended"
    finally:
        again.stop()
