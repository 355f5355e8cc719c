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

COMMANDS = {"RT": "rt", "UD": "ud", "RC": "rc", "SET": "set", "LOG": "log", "CLOUD": "cloud"}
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

    def send_cloud(self, command):
        """A cloud-control command: the JSON itself, without an envelope."""
        send_with_retry(self.namesrv, f"{self.inst}_CLOUD", COMMANDS["CLOUD"], "",
                        json.dumps(command, ensure_ascii=False, separators=(",", ":")))

    def wait_for(self, predicate, what, timeout=60):
        """The replies that satisfy `predicate`, once there is one."""
        deadline = time.monotonic() + timeout
        while True:
            got = [r for r in self.replies() if predicate(r)]
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"no reply {what} within {timeout} s\n" + self.stack.diagnostics())
            time.sleep(2)

    def replies(self):
        # A reply sent again by the producer after a send that timed out (but
        # was stored) keeps its message id: the platform takes it once.
        out = []
        for m in broker_tools.unique_messages(broker_tools.read(self.namesrv, self.reply_topic)):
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

    def start(terminals=DEFAULT_TERMINALS, velmora_args=()):
        stack = Stack(tmp_path / f"stack{len(stacks)}", namesrv, terminals=terminals, velmora_args=velmora_args)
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
    # Its one bad terminal is answered, once.
    bad = sorted((r["step"], r["result"]) for r in cs.replies() if r.get("guid") == "ud-bad")
    assert bad == [("1", "收到台账更新指令"),
                   ("2", '终端 id: X 台账更新失败，终端信息的类型不正确: "name" 5 is not a text')], bad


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


def test_cloud_control_commands_are_answered(command_stack):
    """Each kind of cloud-control command, through the broker, against the
    device simulator; every answer read back from the reply topic."""
    cs = command_stack(terminals=(ST01,))
    assert f'[mqconsumerThread] 已订阅 Topic="{cs.inst}_CLOUD", Tag="cloud"\n' in cs.velmora.output()
    assert cs.stack.wait_logged_in(60), cs.stack.diagnostics()
    # One file name in GBK ("测试.cfg"), as terminals send them.
    cs.stack.devsim.set_values(ST01.mac, dir_entries={"/odd": [{"name_hex": "b2e2cad42e636667", "size": 9}]},
                               files={"rec/a.cfg": "hello"})
    figures = []

    def command(guid, detail, node=0):
        return {"guid": guid, "FrontIP": "127.0.0.1", "Node": node, "Dev_id": ST01.id, "Detail": detail}

    def ask(guid, detail, what):
        started = time.monotonic()
        cs.send_cloud(command(guid, detail))
        got = cs.wait_for(lambda r: r.get("guid") == guid, what)
        figures.append(f"{what} {time.monotonic() - started:.1f} s")
        assert len(got) == 1, got
        reply = got[0]
        assert reply["FrontIP"] == "127.0.0.1" and reply["Node"] == 0, reply
        assert reply["Dev_mac"] == ST01.key, reply
        return reply["Detail"]

    # For another process: consumed without effect.
    cs.send_cloud(command("cl-other", {"Type": 8497, "Msg": {"Name": "/odd"}}, node=3))
    cs.velmora.wait_for("当前进程不消费这个消息\n", timeout=60)

    # Without a name: the failure reply at once, and the terminal stays free.
    assert ask("cl-noname", {"Type": 8497, "Msg": {}}, "listing without a name")["Code"] == 400

    d = ask("cl-dir", {"Type": 8497, "Msg": {"Name": "/odd"}}, "directory listing")
    assert (d["Code"], d["Type"]) == (200, 8497), d
    assert d["Msg"]["DirInfo"] == [{"Name": "测试.cfg", "Size": 9, "Type": "file"}], d

    d = ask("cl-file", {"Type": 8498, "Msg": {"Name": "rec/a.cfg"}}, "file download")
    assert (d["Code"], d["Type"]) == (200, 8498), d

    d = ask("cl-fv", {"Type": 8454, "Msg": {"Cldid": 1, "DataType": 12, "Operate": 1, "DataArray": []}},
            "fixed-value read")
    assert (d["Code"], d["Type"], d["Msg"]["DataType"], d["Msg"]["Cldid"]) == (200, 8454, 12, 1), d
    assert [i["DZ_Value"] for i in d["Msg"]["DataArray"]] == devsim_tool_fixed(1), d

    d = ask("cl-iv", {"Type": 8454, "Msg": {"Cldid": 1, "DataType": 13, "Operate": 1, "DataArray": []}},
            "internal-value read")
    assert (d["Type"], d["Msg"]["DataType"]) == (8454, 13), d
    assert [i["Internal_Value"] for i in d["Msg"]["DataArray"]] == [1234, 5, 3], d

    d = ask("cl-fw", {"Type": 8454, "Msg": {"Cldid": 1, "DataType": 12, "Operate": 2, "DataArray": [7.5, 2]}},
            "fixed-value write")
    assert (d["Code"], d["Type"]) == (200, 8454), d
    writes = cs.stack.devsim.writes(ST01.mac)
    assert [w["values"] for w in writes] == [[7.5, 2.0]], writes
    print("cloud replies: " + ", ".join(figures))
    assert "cl-other" not in [r.get("guid") for r in cs.replies()]


def test_a_slow_upload_route_holds_up_no_other_terminal(command_stack):
    """A platform file command whose upload route does not answer: a value
    read of another terminal, asked once the file is saved, is answered while
    the upload still waits, and the file command ends with 400 once the
    upload is given up (10 s)."""
    second = DEFAULT_TERMINALS[1]
    cs = command_stack(terminals=(ST01, second))
    assert cs.stack.wait_logged_in(60), cs.stack.diagnostics()
    cs.stack.devsim.set_values(ST01.mac, files={"rec/slow.cfg": "slow"})
    cs.stack.websim.fail("fileupload", "delay", delay=40)

    def command(guid, terminal, detail):
        return {"guid": guid, "FrontIP": "127.0.0.1", "Node": 0, "Dev_id": terminal.id, "Detail": detail}

    cs.send_cloud(command("cl-slow", ST01, {"Type": 8498, "Msg": {"Name": "rec/slow.cfg"}}))
    cs.velmora.wait_for("File saved: download/", timeout=60)
    saved = time.time()
    cs.send_cloud(command("cl-read", second,
                          {"Type": 8454, "Msg": {"Cldid": 1, "DataType": 12, "Operate": 1, "DataArray": []}}))
    cs.wait_for(lambda r: r.get("guid") == "cl-read", "to the value read")
    cs.wait_for(lambda r: r.get("guid") == "cl-slow", "to the file command")
    stored = {}
    for m in broker_tools.read(cs.namesrv, cs.reply_topic):
        guid = json.loads(m.body).get("guid")
        if guid in ("cl-slow", "cl-read"):
            stored.setdefault(guid, []).append((m.store_ms, json.loads(m.body)["Detail"]))
    assert [d["Code"] for _, d in stored["cl-slow"]] == [400], stored
    assert [d["Code"] for _, d in stored["cl-read"]] == [200], stored
    read_ms, upload_ms = stored["cl-read"][0][0], stored["cl-slow"][0][0]
    print(f"value read answered {read_ms / 1000 - saved:.1f} s after the file was saved, "
          f"the file command {upload_ms / 1000 - saved:.1f} s after")
    assert read_ms < upload_ms, stored


def devsim_tool_fixed(group):
    from stack import devsim_tool
    return devsim_tool.default_fixed_values(group)


def test_ledger_update_answers_each_terminal(command_stack):
    cs = command_stack(terminals=(ST01,))
    (cs.stack.root.path / "etc" / "ledgerupdate").mkdir(parents=True, exist_ok=True)
    tag = uuid.uuid4().hex[:5].upper()

    def terminal(terminal_id, **override):
        t = {"id": terminal_id, "name": f"{terminal_id} monitor", "org_name": "Org", "maint_name": "M",
             "stationName": "S", "manufacturer": "Example", "status": "1", "devType": "PQM-S100", "devKey": "k",
             "series": "s", "processNo": 0, "ip": "00-B7-8D-A8-31-%02X" % (len(terminal_id) % 256),
             "port": "102", "updateTime": "2025-06-01 08:00:00",
             "monitorData": [{"id": f"{terminal_id}-1", "name": "line 1", "voltageLevel": "10kV", "status": "0",
                              "lineNo": "1", "ptType": "0"}]}
        t.update(override)
        return t

    def results(guid):
        return sorted(r["result"] for r in cs.replies() if r.get("guid") == guid and r.get("step") == "2")

    # Three terminals, the second with a type error: two added, one answered.
    ids = [f"A{tag}{n}" for n in range(3)]
    cs.send("UD", {"code": "add_terminal", "processNo": 0, "guid": "ud-three",
                   "data": [terminal(ids[0]), terminal(ids[1], name=5), terminal(ids[2])]})
    want = sorted([f"终端 id: {ids[0]} 台账添加成功", f"终端 id: {ids[2]} 台账添加成功",
                   f'终端 id: {ids[1]} 台账更新失败，终端信息的类型不正确: "name" 5 is not a text'])
    deadline = time.monotonic() + 60
    while results("ud-three") != want and time.monotonic() < deadline:
        time.sleep(2)
    assert results("ud-three") == want, results("ud-three")

    # Fifteen additions of terminals the ledger already holds, in one command.
    many = [f"M{tag}{n:02d}" for n in range(15)]
    cs.send("UD", {"code": "add_terminal", "processNo": 0, "guid": "ud-15a", "data": [terminal(i) for i in many]})
    deadline = time.monotonic() + 60
    while len(results("ud-15a")) < 15 and time.monotonic() < deadline:
        time.sleep(2)
    assert results("ud-15a") == sorted(f"终端 id: {i} 台账添加成功" for i in many)
    started = time.monotonic()
    cs.send("UD", {"code": "add_terminal", "processNo": 0, "guid": "ud-15b",
                   "data": [terminal(i, series="again") for i in many]})
    deadline = time.monotonic() + 60
    while len(results("ud-15b")) < 15 and time.monotonic() < deadline:
        time.sleep(2)
    print(f"fifteen additions of held terminals: {len(results('ud-15b'))} answered "
          f"in {time.monotonic() - started:.0f} s")
    assert results("ud-15b") == sorted(f"终端 id: {i} 台账修改成功" for i in many), results("ud-15b")


def local_text(epoch):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(epoch))


def test_reset_without_a_script_fails_and_a_full_recall_list_takes_new_commands(command_stack):
    # Process 1 of 1: the one that runs the process script.
    cs = command_stack(terminals=(ST01,), velmora_args=("-s", "1_1"))
    cs.send("SET", {"guid": "set-reset", "code": "set_process", "processNo": 1, "fun": "reset",
                    "frontType": "all", "processNum": 2})
    got = cs.wait_reply("set-reset", "进程控制指令执行失败,进程脚本未能执行: cannot start "
                        f"{cs.stack.root.path}/bin/set_process.sh: No such file or directory", "2")
    assert [r["result"] for r in got if r.get("step") == "1"] == [], got
    assert "[execute_bash] cannot start" in cs.velmora.errors()

    # Eleven recall commands of 10 000 point-hours each, then a small one.
    start = time.mktime(time.strptime("2020-01-01 00:00:00", "%Y-%m-%d %H:%M:%S"))
    big = f"2020-01-01 00:00:00~{local_text(start + 9999 * 3600)}"
    for n in range(11):
        cs.send("RC", {"guid": f"rc-big{n}", "data": [{"monitorId": ["ST01-1"], "dataType": "",
                                                        "timeInterval": [big]}]})
    # Commands are taken on several threads: the small one goes after all the
    # large ones are in the list, so the first drop is the eleventh large one's
    # 10 000 (the next drop's line comes a minute later at the earliest).
    for n in range(11):
        cs.wait_reply(f"rc-big{n}", "收到补招指令", "1", timeout=120)
    cs.send("RC", {"guid": "rc-small", "data": [{"monitorId": ["ST01-1"], "dataType": "0",
                                                  "timeInterval": ["2025-08-07 00:00:00~2025-08-07 00:30:00"]}]})
    cs.wait_reply("rc-small", "收到补招指令", "1", timeout=120)
    out = cs.velmora.wait_for("mp_id ST01-1 start_time 2025-08-07 00:00:00 end_time 2025-08-07 00:30:00", timeout=60)
    assert "[recall] recall list full (100000 pieces): dropped the 10000 oldest piece(s)\n" in out
    assert not [r for r in cs.replies() if "补招失败" in r.get("result", "")]
