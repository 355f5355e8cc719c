"""Hostile platform commands through the broker against one running velmora:
cloud-control bodies nested 100 000 deep, members out of their range or of
the wrong type, a key named twice, recall spans that do not read, and
commands of a million entries. Each is refused with a line and, where its
guid reads, a reply that is not a success; none is done, none is delivered
again, and the process lives on and answers the next command.

Needs the local broker (VELMORA_NAMESRV)."""

import json
import os
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import broker_tools
from stack import Stack, record
from test_mq_commands import COMMANDS, ST01, CommandStack, envelope, send_with_retry

# The cases share one velmora and run in order: one worker takes them all.
pytestmark = pytest.mark.xdist_group("test_hostile_commands")

REPO = Path(__file__).resolve().parents[2]
REFUSED = "指令被拒绝: "
TOO_MANY = REFUSED + "parse error: more than 262144 values"
MIB = 1024 * 1024


def send_lines(cs, kind, bodies):
    """Bodies too large for a command line, one message each, through
    RocketMQ's own Java client."""
    for body in bodies:
        broker_tools.send(cs.namesrv, f"{cs.inst}_{kind}", COMMANDS[kind], "", body, timeout=300)


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"process {pid} has ended")


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def wait_errors(cs, text, count, timeout=60):
    deadline = time.monotonic() + timeout
    while cs.velmora.errors().count(text) < count:
        assert time.monotonic() < deadline, f"{text!r} x{count} not seen:\n" + cs.stack.diagnostics()
        time.sleep(0.2)


def cloud(guid, detail_text, node=0, front_ip="127.0.0.1"):
    return ('{"guid":"%s","FrontIP":"%s","Node":%d,"Dev_id":"%s","Detail":%s}'
            % (guid, front_ip, node, ST01.id, detail_text))


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    addr = os.environ.get("VELMORA_NAMESRV", "")
    if not addr:
        pytest.skip("VELMORA_NAMESRV not set: no local broker")
    stack = Stack(tmp_path_factory.mktemp("hostile-commands"), addr, terminals=(ST01,))
    for kind, tag in COMMANDS.items():
        stack.names["RocketMq"][f"ConsumerTopic{kind}"] = kind
        stack.names["RocketMq"][f"ConsumerTag{kind}"] = tag
    inst = stack.names["inst"]
    with ThreadPoolExecutor(3) as pool:
        list(pool.map(lambda kind: send_with_retry(addr, f"{inst}_{kind}", "warmup", "", "{}"), COMMANDS))
    try:
        stack.start()
        stack.velmora.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=60)
        assert stack.wait_logged_in(60), stack.diagnostics()
        cs = CommandStack(stack, addr)
        cs.pid = stack.velmora.daemon_pid()
        yield cs
    finally:
        stack.stop()


def test_cloud_bodies_nested_100000_deep_are_refused_and_the_front_answers_on(hostile):
    """One such body addressed to this process and one to another: both are
    refused before the address is looked at, each named in a line; the one
    for this process is answered with a 400 on its guid, the other not. A
    valid command is answered after them, and the process is alive 60 s
    after they came."""
    cs = hostile
    deep = "[" * 100_000 + "]" * 100_000
    sent = time.monotonic()
    send_lines(cs, "CLOUD", [cloud("deep-ours", deep), cloud("deep-other", deep, node=3)])
    wait_errors(cs, "[cloud] command refused: parse error: nested deeper than 64 levels", 2)
    got = cs.wait_for(lambda r: r.get("guid") == "deep-ours", "to the deep command")
    assert len(got) == 1 and got[0]["Detail"]["Code"] == 400, got
    assert "nested deeper than 64 levels" in got[0]["Detail"]["Msg"]["Error"], got

    cs.send_cloud({"guid": "after-deep", "FrontIP": "127.0.0.1", "Node": 0, "Dev_id": ST01.id,
                   "Detail": {"Type": 8454, "Msg": {"Cldid": 1, "DataType": 12, "Operate": 1, "DataArray": []}}})
    got = cs.wait_for(lambda r: r.get("guid") == "after-deep", "to the valid command")
    assert got[0]["Detail"]["Code"] == 200, got
    assert "deep-other" not in [r.get("guid") for r in cs.replies()]
    time.sleep(max(0.0, 60 - (time.monotonic() - sent)))
    assert alive(cs.pid), cs.stack.diagnostics()
    record(f"cloud bodies nested 100000 deep: refused twice, a valid command answered after, "
                f"alive {time.monotonic() - sent:.0f} s later")


def test_members_that_cannot_be_used_are_refused_naming_them(hostile):
    """Out-of-range numbers, a key named twice, a member of the wrong type
    and recall spans that do not read: each gets one reply on its guid, a
    refusal naming the member, and no acknowledgement of success."""
    cs = hostile
    rt = {"devSeries": ST01.id, "realData": True, "soeData": False, "limit": 1}
    ud = {"code": "add_terminal", "data": [{"id": "HX1", "processNo": 0}]}
    recall = {"data": [{"monitorId": [], "dataType": ""}]}
    cases = [  # guid, kind, command (or the messageBody text), what the refusal names
        ("rt-65537", "RT", {**rt, "line": 65537}, '"line" 65537 is outside 1..65535'),
        ("rt-neg", "RT", {**rt, "line": -1}, '"line" -1 is outside 1..65535'),
        ("rt-frac", "RT", {**rt, "line": 3.5}, '"line" 3.5 is not a whole number'),
        ("rt-array", "RT", {**rt, "line": [1]}, '"line" array of 1 is not a number'),
        ("ud-65537", "UD", {**ud, "processNo": 65537}, '"processNo" 65537 is outside 0..65535'),
        ("ud-neg", "UD", {**ud, "processNo": -1}, '"processNo" -1 is outside 0..65535'),
        ("ud-twice", "UD", '{"guid":"ud-twice","code":"add_terminal","processNo":0,"code":"delete_terminal",'
                           '"data":[{"id":"%s"}]}' % ST01.id, 'duplicate key "code"'),
        ("set-fun", "SET", {"code": "set_process", "processNo": 0, "fun": 5, "frontType": "all", "processNum": 1},
         '"fun" 5 is not a text'),
        ("rc-abc", "RC", {"data": [{**recall["data"][0], "timeInterval": ["abc~def"]}]}, '"abc~def" does not read'),
        ("rc-back", "RC", {"data": [{**recall["data"][0], "timeInterval": ["2025-08-07 02:00:00~2025-08-07 01:00:00"]}]},
         "does not end after it starts"),
        ("rc-month", "RC", {"data": [{**recall["data"][0], "timeInterval": ["2025-13-01 00:00:00~2025-13-01 01:00:00"]}]},
         "does not read"),
        ("rc-number", "RC", {"data": [{**recall["data"][0], "timeInterval": [5]}]}, '"timeInterval" holds 5'),
    ]

    def send(case):
        guid, kind, command, _ = case
        text = command if isinstance(command, str) else json.dumps({**command, "guid": guid})
        send_with_retry(cs.namesrv, f"{cs.inst}_{kind}", COMMANDS[kind], "", json.dumps({"messageBody": text}))

    with ThreadPoolExecutor(4) as pool:
        list(pool.map(send, cases))
    guids = {c[0] for c in cases}
    deadline = time.monotonic() + 120
    while True:
        replies = [r for r in cs.replies() if r.get("guid") in guids]
        answered = {r["guid"] for r in replies}
        if answered >= guids or time.monotonic() > deadline:
            break
        time.sleep(2)
    assert answered >= guids, f"not answered: {guids - answered}\n" + cs.stack.diagnostics()
    for guid, _, _, named in cases:
        mine = [r for r in replies if r["guid"] == guid]
        assert len(mine) == 1, mine
        assert mine[0]["step"] == "2" and mine[0]["result"].startswith(REFUSED) and named in mine[0]["result"], mine
    # Nothing was done: no update file for the refused additions, no
    # real-time request, no recall piece.
    assert not list((cs.stack.root.path / "etc" / "ledgerupdate").glob("*HX1*"))
    out = cs.velmora.output()
    assert "add or update ledger" not in out and "Matched monitorId" not in out
    record(f"hostile command members: {len(cases)} refused, each with one reply naming the member")


def test_commands_of_a_million_entries_are_refused_within_the_time_out_and_memory_comes_back(hostile):
    """An add_terminal of 10^6 terminals (3 MB), a recall naming 10^6 points
    and a delete of 10^6 terminals: each is refused on its guid, as holding
    more values than a command may, within the command time-out. After a
    burst of such bodies the resident size comes back to within 20 MiB of
    where it was."""
    cs = hostile
    million_adds = json.dumps({"code": "add_terminal", "processNo": 0, "guid": "big-add", "data": [{}] * 1_000_000},
                              separators=(",", ":"))
    # Entries of two bytes: the broker's client sends at most 4 MiB.
    recall = json.dumps({"guid": "big-recall", "data": [{"monitorId": [0] * 1_000_000,
                                                         "timeInterval": ["2025-08-07 00:00:00~2025-08-07 01:00:00"],
                                                         "dataType": ""}]}, separators=(",", ":"))
    deletes = json.dumps({"code": "delete_terminal", "processNo": 0, "guid": "big-delete", "data": [0] * 1_000_000},
                         separators=(",", ":"))
    assert 2.8 * MIB < len(million_adds) < 3.2 * MIB
    timings = {}
    for kind, body, guid, step, result in [
            ("UD", million_adds, "big-add", "2", TOO_MANY),
            ("RC", recall, "big-recall", "2", TOO_MANY),
            ("UD", deletes, "big-delete", "2", TOO_MANY)]:
        started = time.monotonic()
        send_lines(cs, kind, [json.dumps({"messageBody": body}, separators=(",", ":"))])
        got = cs.wait_for(lambda r, g=guid: r.get("guid") == g and r.get("step") == step, f"to {guid}", timeout=60)
        timings[guid] = time.monotonic() - started
        assert got[0]["result"] == result, got
    # Answered within the busy time-out a command waits at most (10 s), the
    # send itself (a JVM start) included.
    slowest = max(timings.values())
    assert slowest < 30, timings

    before = rss_kib(cs.pid)
    burst = 40
    send_lines(cs, "UD", [json.dumps({"messageBody": million_adds.replace("big-add", f"burst-{i}")},
                                     separators=(",", ":")) for i in range(burst)])
    deadline = time.monotonic() + 180
    while cs.velmora.errors().count("[ledger update] command refused: " + TOO_MANY[len(REFUSED):]) < burst + 2:
        assert time.monotonic() < deadline, cs.stack.diagnostics()
        time.sleep(1)
    peak = rss_kib(cs.pid)
    # Each command's document is bounded (values per body) and freed, and a
    # large command gives the heap's free pages back when its callback ends,
    # those at the top of its consume thread's arena too: nothing is left to
    # the release every ten minutes, so the figure once settled is the one
    # of a quarter of an hour later.
    left = 20 * 1024
    deadline = time.monotonic() + 30
    while rss_kib(cs.pid) > before + left and time.monotonic() < deadline:
        time.sleep(2)
    after = rss_kib(cs.pid)
    record(f"commands of 10^6 entries: refused in {', '.join(f'{g} {t:.1f} s' for g, t in timings.items())}; "
           f"RSS {before // 1024} MiB before a burst of {burst} adds of 10^6 terminals, {peak // 1024} MiB "
           f"after it, {after // 1024} MiB once settled")
    assert after <= before + left, (before, peak, after)
    assert alive(cs.pid)
