"""quarrin, the role program, against the local broker and the web service
simulator: each role started by its subdirectory, with its subscriptions,
frontType, test port, ledger and files.

Runs only when VELMORA_NAMESRV names the local broker's name server."""

import json
import os
import socket
import time
import uuid
from pathlib import Path

import pytest

import broker_tools
from conftest import program_path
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
        base = 20000 + int.from_bytes(os.urandom(2), "big") % 30000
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
    lines = []
    for section, keys in settings.items():
        lines.append(f"[{section}]")
        lines.extend(f"{k} = {v}" for k, v in keys.items())
        lines.append("")
    return "\n".join(lines) + sim.front_cfg_http()


def wait_for_messages(topic, predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        found = [m for m in broker_tools.read(NAMESRV, topic) if predicate(m)]
        if found or time.monotonic() >= deadline:
            return found
        time.sleep(2)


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
        for topic in TAGS:
            broker_tools.create_topic(NAMESRV, f"{self.inst}_{topic}")
        self.run = start_program(root, quarrin, args)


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
