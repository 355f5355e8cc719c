"""quarrin, the role program, against the local broker and the web service
simulator: each role started by its subdirectory, with its subscriptions,
frontType, test port, ledger and files.

Runs only when VELMORA_NAMESRV names the local broker's name server."""

import re
import json
import os
import socket
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
import xml.etree.ElementTree as ET

import pytest

import broker_tools
from conftest import ProgramRun, cfg_text, program_path
from websim_client import websim, websim_server  # noqa: F401  (fixtures)

NAMESRV = os.environ.get("VELMORA_NAMESRV", "")
pytestmark = pytest.mark.skipif(not NAMESRV, reason="VELMORA_NAMESRV not set (no local broker)")

# subdir -> (node number, frontType, command topics it subscribes, in order)
ROLES = {
    "cfg_stat_data": (100, "stat", ["UD", "SET", "LOG"]),
    "cfg_3s_data": (200, "realTime", ["RT", "UD", "SET", "LOG"]),
    "cfg_soe_comtrade": (300, "comtrade", ["UD", "SET", "LOG"]),
    "cfg_recallhis_data": (600, "recall", ["UD", "RC", "SET", "LOG"]),
}
TAGS = {"RT": "rt", "UD": "ud", "RC": "rc", "SET": "set", "LOG": "log"}


@pytest.fixture(scope="session")
def quarrin_bin():
    path = program_path("quarrin")
    if not path.exists():
        pytest.skip(f"{path} not built (set VELMORA_BUILD)")
    return path


def free_port_base():
    """A TestPort base whose role ports (base + index + node) are all free."""
    for _ in range(50):
        # Below the kernel's ephemeral range (32768 up), so no outgoing
        # connection takes a role port between this check and the bind.
        base = 20000 + int.from_bytes(os.urandom(2), "big") % 12000
        ok = True
        for port in [base] + [base + i + node for i in (0, 1, 3) for node in (0, 100, 200, 300, 600)]:
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    ok = False
                    break
        if ok:
            return base
    raise RuntimeError("no free port base")


def ledger_reply():
    def point(pid, seq, code):
        return {"id": pid, "terminal_code": code, "name": f"point {pid}", "lineNo": seq,
                "voltageLevel": "10kV", "ptType": "0", "updateTime": "2025-06-01 08:00:00", "status": "0"}

    return {
        "code": "200",
        "msg": "success",
        "data": [
            {"id": "T1", "ip": "10.0.0.1", "name": "Sub A", "devType": "PQM-S100", "processNo": "1",
             "maxProcessNum": 2, "node": "2", "monitorData": [point("M1", "1", "Sub A"), point("M2", "2", "Sub A")]},
            {"id": "T2", "ip": "10.0.0.2", "name": "Sub B", "devType": "PQM-S100", "processNo": "2",
             "maxProcessNum": 2, "node": "1", "monitorData": [point("M3", "1", "Sub B")]},
            {"id": "T3", "ip": "10.0.0.3", "name": "Sub C", "devType": "PQM-S100", "node": "1",
             "monitorData": []},
        ],
    }


def front_cfg(names, sim, port_base):
    inst = names["inst"]
    settings = {
        "Flag": {"FrontInst": inst, "FrontIP": "127.0.0.1"},
        "Ledger": {"TerminalStatus": "[0,1]", "IedCount": "1"},
        "Queue": {"QUEUE_TAG": "front_tag", "QUEUE_KEY": "front_key"},
        "RocketMq": {
            "producer": f"P_{inst}",
            "Ipport": NAMESRV,
            "ConsumerIpport": NAMESRV,
            "Heart_Beat_Topic": names["heartbeat"],
            "LOGTopic": names["log"],
            "Topic_Reply_Topic": names["reply"],
            **{f"ConsumerTopic{t}": t for t in TAGS},
            **{f"ConsumerTag{t}": tag for t, tag in TAGS.items()},
            "ConsumerTopicCLOUD": "CLOUD",
            "ConsumerTagCLOUD": "cloud",
            "Testflag": "1",
            "TestPort": str(port_base),
        },
    }
    return cfg_text(settings) + sim.front_cfg_http()


def wait_for_messages(topic, predicate, timeout=60.0):
    return broker_tools.wait_for_messages(NAMESRV, topic, predicate, timeout)


def shell_reply(port, line, timeout=10.0):
    """Connects to the test shell on `port`, sends one line and returns what
    came back within a short while."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(1.0)
        s.sendall(line.encode() + b"\r\n")
        data = b""
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                if b"> " in data:
                    break
                continue
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8", "replace")


def wait_for_subscriptions(group, count, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        subs = broker_tools.consumer_subscriptions(NAMESRV, group)
        if len(subs) >= count or time.monotonic() >= deadline:
            return subs
        time.sleep(2)


class Stack:
    """One quarrin start in a fresh installation root with its own topics."""

    def __init__(self, root, start_program, quarrin, sim, args):
        tag = uuid.uuid4().hex[:8]
        self.inst = f"Q{tag}"
        self.names = {"inst": self.inst, "heartbeat": f"HB_{tag}", "log": f"LOG_{tag}", "reply": f"REPLY_{tag}"}
        self.port_base = free_port_base()
        self.root = root
        sim.set_ledger(ledger_reply())
        root.write_cfg(text=front_cfg(self.names, sim, self.port_base))
        # The command topics exist before the consumer starts, so it finds
        # their routes (and announces itself to the broker) at once.
        with ThreadPoolExecutor(2) as pool:
            list(pool.map(lambda topic: broker_tools.create_topic(NAMESRV, f"{self.inst}_{topic}"), TAGS))
        self.run = start_program(root, quarrin, args)

    def wait_ready(self):
        """Until the consumer has started and the process is initialised."""
        self.run.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=90)
        return self.run.wait_for("[Main] Program running in background.\n", timeout=60)

    def send(self, kind, command):
        body = json.dumps({"messageBody": json.dumps(command, separators=(",", ":"))}, separators=(",", ":"))
        broker_tools.send(NAMESRV, f"{self.inst}_{kind}", TAGS[kind], "", body)

    def wait_reply(self, guid, result, timeout=60):
        def wanted(m):
            try:
                r = json.loads(m.body)
            except ValueError:
                return False
            return r.get("guid") == guid and r.get("result") == result

        found = wait_for_messages(self.names["reply"], wanted, timeout)
        assert found, f"no reply {result!r} for {guid}; output:\n{self.run.output()[-3000:]}"
        return json.loads(found[0].body)

    def process_log(self, role, index=1):
        root = self.root.log_dir(role, index)
        return "".join(p.read_text("utf-8", "replace") for p in root.rglob("*.log"))


@pytest.mark.parametrize("role", list(ROLES))
def test_each_role_starts_with_its_subscriptions_port_ledger_and_files(install_root, start_program, quarrin_bin,
                                                                       websim, role):
    node, front_type, topics = ROLES[role]
    st = Stack(install_root, start_program, quarrin_bin, websim, ["-d", role, "-s", "1_2"])
    run = st.run
    out = run.wait_for("[Main] Program running in background.\n", timeout=90)

    # No daemon step: the started process itself runs, in the directory it was started from.
    assert run.proc.poll() is None
    assert os.readlink(f"/proc/{run.proc.pid}/cwd") == str(install_root.bin)

    # The role's commands, in order, and nothing else.
    subscribed = [line for line in out.splitlines() if line.startswith("[mqconsumerThread] 已订阅 Topic=")]
    assert subscribed == [f'[mqconsumerThread] 已订阅 Topic="{st.inst}_{t}", Tag="{TAGS[t]}"' for t in topics]
    subs = wait_for_subscriptions(f"{role}1", len(topics))
    assert subs == {f"{st.inst}_{t}": TAGS[t] for t in topics}

    # The ledger of process 1: T1 only; T3 has no process number.
    assert "process num match, terminal ledger insert id:T1\n" in out
    assert "T2" not in [line.rsplit(":", 1)[-1] for line in out.splitlines() if "terminal ledger insert" in line]
    assert "processNo parse error for terminal: T3" in run.errors()
    assert "Key: T1, Terminal ID: T1, Terminal Code: Sub A," in out
    assert ", MaxProcessNum: 2, Address: 10.0.0.1," in out
    # Only the statistics role's process 1 keeps the ledger cache.
    cache = list((install_root.path / "dat" / "ledger").glob("*_ledger.txt"))
    assert bool(cache) == (role == "cfg_stat_data")

    # Log files under the role's own tree; point loggers keyed by the point id.
    log_root = install_root.log_dir(role, 1)
    assert (log_root / "10.0.0.1" / "monitor0" / "M1.log").exists()
    assert (log_root / "10.0.0.1" / "monitor1" / "M2.log").exists()
    process_log = (log_root / "process.log") if (log_root / "process.log").exists() else None
    texts = "".join(p.read_text("utf-8", "replace") for p in log_root.rglob("*.log"))
    display = {"cfg_stat_data": "稳态统计进程", "cfg_3s_data": "实时数据进程", "cfg_soe_comtrade": "暂态和告警进程",
               "cfg_recallhis_data": "稳态补招进程"}[role]
    assert f"前置的{display}1号进程 进程级日志初始化完毕" in texts, process_log
    # One kept terminal against Ledger.IedCount 1: the normal capacity text.
    assert f"前置的{display}1号进程根据配置文件中给单个进程配置的台账数量:1来创建台账空间" in texts

    # Heartbeats carry the role's frontType.
    beats = wait_for_messages(st.names["heartbeat"], lambda m: True)
    assert beats, "no heartbeat"
    assert json.loads(beats[0].body) == {"frontType": front_type, "nodeId": st.inst, "processNo": 1, "status": "1"}

    # The test shell listens on TestPort + index + node number; it has no
    # directory test and lists the shorter ledger record.
    port = st.port_base + 1 + node
    assert "Unknown command" in shell_reply(port, "getdir")
    listing = shell_reply(port, "ledger T1")
    assert "|-- maxProcessNum: 2\n" in listing and "|-- line[1]:\n" in listing
    assert "    |-- terminal_code: Sub A\n" in listing


def test_unknown_role_warns_and_keeps_the_configured_port(install_root, start_program, quarrin_bin, websim):
    st = Stack(install_root, start_program, quarrin_bin, websim, ["-d", "cfg_3s_data_old", "-s", "1_2"])
    run = st.run
    out = run.wait_for("[Main] Program running in background.\n", timeout=90)
    err = run.errors()
    assert "cfg_3s_data_old" in err and "不是已知的角色" in err
    subscribed = [line for line in out.splitlines() if line.startswith("[mqconsumerThread] 已订阅 Topic=")]
    assert [s.split('"')[1] for s in subscribed] == [f"{st.inst}_UD", f"{st.inst}_SET", f"{st.inst}_LOG"]
    texts = "".join(p.read_text("utf-8", "replace") for p in install_root.log_dir("cfg_3s_data_old", 1).rglob("*.log"))
    assert "不是已知的角色" in texts
    # The display name still follows the role word inside the name.
    assert "前置的实时数据进程1号进程 进程级日志初始化完毕" in texts
    beats = wait_for_messages(st.names["heartbeat"], lambda m: True)
    assert beats and json.loads(beats[0].body)["frontType"] == "unknown"
    assert "Unknown command" in shell_reply(st.port_base, "getdir")


def test_without_a_role_option_runs_the_statistics_role(install_root, start_program, quarrin_bin, websim):
    st = Stack(install_root, start_program, quarrin_bin, websim, [])
    run = st.run
    out = run.wait_for("[Main] Program running in background.\n", timeout=90)
    assert "subdir           : cfg_stat_data\n" in out
    assert "this is single process" in out
    # A single process keeps every terminal with a readable process number.
    assert "process num match, terminal ledger insert id:T1\n" in out
    assert "process num match, terminal ledger insert id:T2\n" in out
    assert install_root.log_dir("cfg_stat_data", 0).is_dir()
    assert "Unknown command" in shell_reply(st.port_base + 100, "getdir")


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"{what} not within {timeout} s"
        time.sleep(0.1)


def test_3s_role_writes_a_trigger_file_and_reads_it_back(install_root, start_program, quarrin_bin, websim):
    st = Stack(install_root, start_program, quarrin_bin, websim, ["-d", "cfg_3s_data", "-s", "1_2"])
    st.wait_ready()
    trig = install_root.path / "etc" / "trigger3s"
    # M2 is the second point of T1, the first terminal of the ledger.
    st.send("RT", {"guid": "rt-1", "devSeries": "T1", "line": "M2", "realData": True, "soeData": False, "limit": 5})
    st.run.wait_for("/etc/trigger3s/newtrigger.xml\n", timeout=60)
    written = time.monotonic()
    out = st.run.wait_for("/etc/trigger3s/*.xml success...\n", timeout=15)
    assert time.monotonic() - written < 6, "the trigger file was not read back within about 3 s"
    assert "  New Trigger [1]:\n  dev_idx: 0, line_id: 1, real_data: 1, soe_data: 0, limit: 5, count: 0\n" in out
    assert not (trig / "newtrigger.xml").exists()
    assert (trig / "bak_3s_trig_command.txt").read_text() == (
        '<?xml version="1.0" encoding="gb2312"?>\n'
        "<Trigger3S>\n"
        "    <New>\n"
        '        <Trigger Line="1" RealData="true" DevSeries="0" Limit="5" Count="0" SOEData="false"/>\n'
        "    </New>\n"
        "</Trigger3S>\n")
    assert "前置读取实时数据触发文件成功,即将注册实时数据报告" in st.process_log("cfg_3s_data")


def test_recall_role_writes_recall_files_and_ages_its_own(install_root, start_program, quarrin_bin, websim):
    recall = install_root.path / "etc" / "recall"
    recall.mkdir(parents=True)
    three_days_ago = time.time() - 3 * 86400
    stale = recall / "cfg_recallhis_data_2_M9_20200101000000_Recall.xml"
    others = recall / "cfg_stat_data_1_M9_20200101000000_Recall.xml"
    for f in (stale, others):
        f.write_text("<RecallList/>")
        os.utime(f, (three_days_ago, three_days_ago))

    st = Stack(install_root, start_program, quarrin_bin, websim, ["-d", "cfg_recallhis_data", "-s", "1_2"])
    st.wait_ready()
    # Files older than two days of this role's directory go, whatever their index.
    wait_until(lambda: not stale.exists(), 15, "the stale recall file's removal")
    assert others.exists()

    st.send("RC", {"guid": "rc-1", "data": [{"monitorId": ["M1"], "dataType": "0",
                                             "timeInterval": ["2025-08-07 00:00:00~2025-08-07 01:30:00"]}]})
    wait_until(lambda: list(recall.glob("cfg_recallhis_data_1_M1_*_Recall.xml")), 60, "the recall file")
    (path,) = recall.glob("cfg_recallhis_data_1_M1_*_Recall.xml")
    root = ET.parse(path).getroot()
    assert root.tag == "RecallList" and len(root.find("Work")) == 0
    pieces = [(r.get("MonitorID"), r.get("StartTime"), r.get("EndTime"), r.get("STEADY"), r.get("VOLTAGE"))
              for r in root.find("New")]
    assert pieces == [("M1", "2025-08-07 00:00:00", "2025-08-07 00:59:59", "1", "0"),
                      ("M1", "2025-08-07 01:00:00", "2025-08-07 01:30:00", "1", "0")]
    texts = st.process_log("cfg_recallhis_data")
    assert "前置的稳态补招进程1号进程 开始写入补招文件" in texts
    assert "前置的稳态补招进程1号进程 删除超过两天的补招文件" in texts


def test_statistics_role_applies_a_ledger_update_and_ends_on_delete(install_root, start_program, quarrin_bin,
                                                                    websim):
    args = ["-d", "cfg_stat_data", "-s", "1_2"]
    (install_root.path / "etc" / "ledgerupdate").mkdir(parents=True)
    st = Stack(install_root, start_program, quarrin_bin, websim, args)
    st.wait_ready()
    # Ledger.IedCount is 1 and T1 fills it: a modification, which the
    # capacity does not limit.
    point = {"id": "M7", "name": "p7", "lineNo": "1", "voltageLevel": "10kV", "ptType": "0", "status": "0"}
    st.send("UD", {"code": "ledger_modify", "processNo": 1, "guid": "ud-1",
                   "data": [{"id": "T1", "name": "Sub G", "devType": "PQM-S100", "processNo": 1, "ip": "10.0.0.7",
                             "updateTime": "2025-06-01 08:00:00", "monitorData": [point]}]})
    # Written under the role's node number (and the order of arrival) and
    # taken by the same process.
    st.run.wait_for("_T1_ledger_modify.xml\n", timeout=60)
    assert re.search(r"/etc/ledgerupdate/100_1_\d{19}_T1_ledger_modify\.xml\n", st.run.output())
    st.run.wait_for("terminal_code: Sub G\n", timeout=15)
    listing = shell_reply(st.port_base + 1 + 100, "ledger T1")
    assert "|-- terminal_code: Sub G\n" in listing and "    |-- monitor_id: M7\n" in listing
    assert "    |-- terminal_code: Sub G\n" in listing
    texts = st.process_log("cfg_stat_data")
    assert f"前置的稳态统计进程1号进程处理topic:{st.inst}_UD的台账更新消息" in texts
    assert st.wait_reply("ud-1", "收到台账更新指令")["frontType"] == "stat"
    assert st.wait_reply("ud-1", "终端 id: T1 台账修改成功")["step"] == "2"

    sent = time.monotonic()
    st.send("SET", {"guid": "set-del", "code": "set_process", "processNo": 1, "fun": "delete", "frontType": "stat",
                    "processNum": 1})
    st.wait_reply("set-del", "收到删除进程指令,这个进程将会重启 ")
    assert st.run.wait_exit_status(241, timeout=40), f"quarrin did not end with 241: {st.run.exits}"
    assert time.monotonic() - sent >= 10
    assert "前置的稳态统计进程1号进程执行指令:delete,即将重启" in st.process_log("cfg_stat_data")

    # Started again in the same consumer group: the delete was committed
    # before the end. A later command of the same topic arrives, the delete
    # does not.
    again = ProgramRun(install_root, quarrin_bin, args, label="again")
    try:
        again.wait_for("[Main] Program running in background.\n", timeout=90)
        st.send("SET", {"guid": "set-2", "code": "set_process", "processNo": 1, "fun": "none", "frontType": "stat",
                        "processNum": 1})
        again.wait_for("process set Callback received message: ", timeout=60)
        assert "set-2" in again.output()
        time.sleep(3)
        assert "set-del" not in again.output()
        assert again.proc.poll() is None
    finally:
        again.stop()
