"""A broker outage under statistics load loses nothing.

20 terminals of 2 points each report statistics every 20 s (about two
messages a second). The broker is taken away for 90 s, once stopped and once
frozen (SIGSTOP, so connections hang instead of being refused); the front
keeps every message whose send failed and sends it once the broker is back.
Every statistics record the simulator served up to a point after the outage
must then be on the topic. A message the broker stored without confirming
it may be stored twice; both copies carry the same unique key.

Each case takes about four minutes (login and first cycle, the 90 s outage,
up to 30 s of back-off, the drain); they are marked `outage` so a quick run
can leave them out with -m "not outage". Each case starts a broker of its own
(tools/broker.sh in a state dir of its own, on free ports), so taking it away
disturbs no other test running at the same time; it acts only on that
broker's processes, found through the pid files of its state dir.
"""

import collections
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import _proc_stat
from stack import NAMESRV_ENV, ROOT, generated_terminals, parse_data_message, save_figure, served_stat_records
from stack import local_stack  # noqa: F401  (fixture)

OUTAGE_S = 90
LOGIN_TIMEOUT = 60
DRAIN_TIMEOUT = 150

pytestmark = pytest.mark.outage


def broker_pid(state, name):
    """The pid of this state dir's name server or broker JVM, checked
    against its command line the way tools/broker.sh does."""
    pid = int((state / f"{name}.pid").read_text().strip())
    cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
    assert f"-Dvelmora.broker.state={state} " in cmdline, f"pid {pid} is not the {name} of {state}"
    return pid


def broker_sh(state, *args, capture=False):
    env = {**os.environ, "VELMORA_BROKER_STATE": str(state)}
    return subprocess.run(["bash", str(ROOT / "tools" / "broker.sh"), *args], check=True, env=env,
                          timeout=300, capture_output=capture, text=True).stdout


@pytest.fixture
def broker_state(tmp_path_factory):
    """A broker this test may take away: its state dir (the namesrv fixture
    below gives its address). On a worker with a broker of its own, that
    broker, brought back for the worker's next test if the test left it
    stopped or frozen; otherwise one started for the test (a start costs a
    minute of a small machine)."""
    if not os.environ.get(NAMESRV_ENV):
        pytest.skip(f"{NAMESRV_ENV} not set: no local broker (scripts/test.sh starts one)")
    if os.environ.get("VELMORA_WORKER_BROKER_STATE"):
        state = Path(os.path.realpath(os.environ["VELMORA_WORKER_BROKER_STATE"]))
        try:
            yield state
        finally:
            for name in ("namesrv", "broker"):
                try:
                    os.kill(broker_pid(state, name), signal.SIGCONT)
                except (OSError, ValueError, AssertionError):
                    pass
            env = {**os.environ, "VELMORA_BROKER_STATE": str(state)}
            if subprocess.run(["bash", str(ROOT / "tools" / "broker.sh"), "status"], env=env,
                              capture_output=True, timeout=60).returncode != 0:
                broker_sh(state, "restart-broker")
        return
    state = Path(os.path.realpath(tmp_path_factory.mktemp("outage-broker")))
    try:
        broker_sh(state, "start")
        yield state
    finally:
        broker_sh(state, "stop")


@pytest.fixture
def namesrv(broker_state):
    return broker_sh(broker_state, "addr", capture=True).strip()


def stop_broker(state):
    pid = broker_pid(state, "broker")
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 60
    while not ended(pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert ended(pid), "broker did not stop"


def ended(pid):
    """True once the process is gone. Started from here, the broker ends up
    a child of this (sub-reaper) process: reap it, or it stays a zombie."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass
    stat = _proc_stat(pid)
    return stat is None or stat[1] == "Z"


def served_records(stack):
    """(terminal key, cpu, epoch) of every statistics record the simulator
    served in full (all four parts asked for)."""
    return set(served_stat_records(stack))


def stat_time_queries(stack, since, until):
    """terminal key -> the statistics-time queries (the start of every
    statistics round) the simulator received between two wall-clock times."""
    by_mac = {t.sim_mac: t.key for t in stack.terminals}
    counts = collections.Counter({t.key: 0 for t in stack.terminals})
    for mac, frames in stack.devsim.received().items():
        counts[by_mac[mac]] += sum(1 for f in frames if f.get("code") == 0x8B and since <= f["t"] <= until)
    return counts


def topic_records(stack):
    """record -> unique keys of the messages that carry it, and the count
    of stored messages."""
    stored = stack.stat_messages()
    keys = collections.defaultdict(list)
    for s in stored:
        m = parse_data_message(s.body)
        keys[(m.id, m.cpu, m.items[0].time_sec)].append(s.msg_id)
    return keys, len(stored)


@pytest.mark.parametrize("outage", ["stopped", "frozen"])
def test_statistics_survive_a_broker_outage(local_stack, broker_state, outage):
    stack = local_stack(terminals=generated_terminals(20, 2), devsim_args=("--max-records", "5000"))
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    # The topic exists and takes messages before the outage.
    deadline = time.monotonic() + 60
    while not topic_records(stack)[0] and time.monotonic() < deadline:
        time.sleep(3)
    assert topic_records(stack)[0], "no statistics before the outage\n" + stack.diagnostics()

    pids = []
    started = time.monotonic()
    started_wall = time.time()
    try:
        if outage == "stopped":
            stop_broker(broker_state)
        else:
            pids = [broker_pid(broker_state, "broker"), broker_pid(broker_state, "namesrv")]
            for pid in pids:
                os.kill(pid, signal.SIGSTOP)
        time.sleep(OUTAGE_S)
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
    frozen_wall = (started_wall, time.time())
    if outage == "stopped":
        broker_sh(broker_state, "restart-broker")
    back = time.monotonic()
    # The terminals are polled all through the outage: nothing on the device
    # side waits for the broker. A round starts every 20 s.
    polled = stat_time_queries(stack, *frozen_wall)
    idle = {key: n for key, n in polled.items() if n < OUTAGE_S // 20 - 1}
    assert not idle, f"statistics polling stalled during the outage: {idle}\n{stack.diagnostics()}"

    # Records served until 20 s after the broker came back must all arrive.
    time.sleep(20)
    served = served_records(stack)
    deadline = time.monotonic() + DRAIN_TIMEOUT
    while True:
        keys, stored = topic_records(stack)
        missing = served - set(keys)
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(5)
    drained = time.monotonic() - back
    out = stack.velmora.output()
    duplicates = sum(len(k) - len(set(k)) for k in keys.values())
    figure = (f"broker {outage} {OUTAGE_S} s: {len(served)} records served, {stored} messages stored for "
              f"{len(keys)} records, {duplicates} stored twice with one key, "
              f"{out.count('send failed (attempt')} failed attempts, all on the topic "
              f"{drained:.0f} s after the broker came back (outage began {back - started:.0f} s before)")
    print(figure)
    assert not missing, f"{len(missing)} of {len(served)} served records lost: {sorted(missing)[:5]}\n" \
                        f"{figure}\n{stack.diagnostics()}"
    # A record seen twice comes from a retried send (same key) or from two
    # statistics rounds in one minute (each its own key): never a key that
    # belongs to two records.
    owner = {}
    for rec, ks in keys.items():
        for k in ks:
            assert owner.setdefault(k, rec) == rec, f"key {k} carries two records"
    assert "sending again after" in out, figure
    save_figure(figure)


def test_heartbeats_after_an_outage_never_come_in_a_burst(local_stack, broker_state):
    """The heartbeats missed during a 60 s outage are not all sent when the
    broker is back: only the newest, and never two within 20 s."""
    stack = local_stack(terminals=generated_terminals(1, 1))
    topic = stack.names["RocketMq"]["Heart_Beat_Topic"]
    import broker_tools
    namesrv = stack.namesrv
    deadline = time.monotonic() + 90
    while not broker_tools.read(namesrv, topic) and time.monotonic() < deadline:
        time.sleep(3)
    assert broker_tools.read(namesrv, topic), "no heartbeat before the outage\n" + stack.diagnostics()

    stop_broker(broker_state)
    time.sleep(60)
    broker_sh(broker_state, "restart-broker")
    back_ms = time.time() * 1000
    # Back-off of at most 30 s, then two regular heartbeats.
    time.sleep(100)
    stored = sorted(m.store_ms for m in broker_tools.read(namesrv, topic))
    gaps = [(b - a) / 1000 for a, b in zip(stored, stored[1:])]
    after = [t for t in stored if t >= back_ms]
    out = stack.velmora.output()
    figure = (f"heartbeats around a 60 s broker outage: {len(stored)} stored, {len(after)} after it, "
              f"shortest gap {min(gaps):.1f} s, "
              f"{out.count('an older message passed over')} passed over")
    print(figure)
    assert after, figure + "\n" + stack.diagnostics()
    assert min(gaps) >= 20, f"{figure}: gaps {gaps}"
    save_figure(figure)
