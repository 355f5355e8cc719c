"""Both programs on a fresh installation root without etc/: each makes the
directories it owns at start, so a ledger update works at once and nothing
complains in a loop; a directory that cannot be made is reported at most
once a minute.

Runs only when VELMORA_NAMESRV names the local broker's name server."""

import json
import shutil
import time
import uuid

import pytest

import broker_tools
import test_mq_velmora
from test_quarrin import NAMESRV, Stack, quarrin_bin  # noqa: F401  (fixture)
from websim_client import websim, websim_server  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(not NAMESRV, reason="VELMORA_NAMESRV not set (no local broker)")

QUIET_SECONDS = 12


def make_fresh(root):
    for sub in ("etc", "dat"):
        shutil.rmtree(root.path / sub)


def wait_reply(topic, guid, result, timeout=60):
    def wanted(m):
        try:
            r = json.loads(m.body)
        except ValueError:
            return False
        return r.get("guid") == guid and r.get("result") == result and r.get("step") == "2"

    return broker_tools.wait_for_messages(NAMESRV, topic, wanted, timeout)


def test_velmora_on_a_fresh_root(install_root, start_velmora, websim):
    tag = uuid.uuid4().hex[:8]
    names = {"inst": f"F{tag}", "heartbeat": f"HB_{tag}", "log": f"LOG_{tag}", "reply": f"REPLY_{tag}",
             "his": f"HIS_{tag}", "rt_data": f"RTD_{tag}"}
    install_root.write_cfg(text=test_mq_velmora.front_cfg(names, websim))
    make_fresh(install_root)
    broker_tools.create_topic(NAMESRV, f"{names['inst']}_UD")
    run = start_velmora(install_root)
    run.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=90)
    for rel in ("etc/ledgerupdate", "dat/ledger", "dat/qvvr", "dat/waveform", "data/comtrade_bak"):
        assert (install_root.path / rel).is_dir(), rel

    new_id = f"NEW{tag}"
    command = {"code": "add_terminal", "processNo": 0, "guid": f"ud-{tag}", "data": [{
        "id": new_id, "name": "added", "org_name": "Org", "maint_name": "M", "stationName": "S",
        "manufacturer": "Example", "status": "1", "devType": "PQM-S100", "devKey": "k", "series": "s",
        "processNo": 0, "ip": "00-B7-8D-A8-30-09", "port": "102", "updateTime": "2025-06-01 08:00:00",
        "monitorData": [{"id": f"{new_id}-1", "name": "line 1", "voltageLevel": "10kV", "status": "0",
                         "lineNo": "1", "ptType": "0"}]}]}
    broker_tools.send(NAMESRV, f"{names['inst']}_UD", "ud", "", test_mq_velmora.envelope(command))
    assert wait_reply(names["reply"], f"ud-{tag}", f"终端 id: {new_id} 台账添加成功"), run.output()[-3000:]

    time.sleep(QUIET_SECONDS)
    both = run.output() + run.errors()
    assert "Failed to open directory" not in both
    assert "[startup] cannot create directory" not in both


@pytest.mark.parametrize("blocked", [False, True], ids=["fresh", "etc-is-a-file"])
def test_recall_role_on_a_fresh_root(install_root, start_program, quarrin_bin, websim, blocked):
    make_fresh(install_root)
    if blocked:
        (install_root.path / "etc").write_text("not a directory")
    st = Stack(install_root, start_program, quarrin_bin, websim, ["-d", "cfg_recallhis_data", "-s", "1_2"])
    st.wait_ready()
    started = time.monotonic()
    if not blocked:
        assert (install_root.path / "etc" / "recall").is_dir()
        assert (install_root.path / "etc" / "ledgerupdate").is_dir()
        assert not (install_root.path / "etc" / "trigger3s").exists()  # not this role's
        point = {"id": "M7", "name": "p7", "lineNo": "1", "voltageLevel": "10kV", "ptType": "0", "status": "0"}
        st.send("UD", {"code": "ledger_modify", "processNo": 1, "guid": "ud-fresh",
                       "data": [{"id": "T1", "name": "Sub F", "devType": "PQM-S100", "processNo": 1,
                                 "ip": "10.0.0.7", "updateTime": "2025-06-01 08:00:00", "monitorData": [point]}]})
        st.wait_reply("ud-fresh", "终端 id: T1 台账修改成功")
    time.sleep(max(0.0, QUIET_SECONDS - (time.monotonic() - started)))
    errors = st.run.errors()
    if blocked:
        # Once at start and then not again within the minute.
        assert errors.count("folder does not exist!") == 1, errors[-2000:]
        assert f"[startup] cannot create directory {install_root.path}/etc/recall: " in errors
        assert st.process_log("cfg_recallhis_data").count("删除旧的补招文件失败") == 1
    else:
        assert "folder does not exist!" not in errors
