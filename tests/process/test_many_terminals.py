"""Thousands of terminals and points in one process, under tight descriptor
limits, and ledger replies of tens of megabytes.

- 300 terminals x 10 points under a descriptor limit of 1024 (soft and
  hard): every terminal linked, every terminal's and point's log file holds
  its first line.
- 2000 terminals x 10 points under 4096: no crash, every terminal linked,
  every log file written; CPU time and peak memory are recorded.
- 100 terminals x 2 points under 200: no crash, a line about the
  descriptors, and the links that fit (or a non-zero exit).
- A ledger reply of 20 MB and of 60 MB, mostly small objects outside
  "data": the first link within 20 s, peak memory under 150 MiB.

The limits are set in velmora's child before it starts, so the simulators
and this process keep theirs.
"""

import json
import os
import re
import resource
import time
from pathlib import Path

import pytest

from stack import generated_terminals, ledger_reply, local_stack, namesrv, record  # noqa: F401  (fixtures)

TERMINAL_FIRST_LINE = "终端级日志初始化完毕"
POINT_FIRST_LINE = "监测点级日志初始化完毕"



def descriptor_limit(n):
    """preexec_fn: soft and hard descriptor limit n."""
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return apply


def process_figures(pid):
    """CPU seconds, peak and current resident MiB, threads, open descriptors."""
    status = Path(f"/proc/{pid}/status").read_text()

    def kb(field):
        m = re.search(rf"^{field}:\s+(\d+) kB", status, re.M)
        return int(m.group(1)) if m else 0

    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    return {"cpu": cpu, "hwm_mib": kb("VmHWM") / 1024, "rss_mib": kb("VmRSS") / 1024, "threads": threads,
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def missing_log_files(stack):
    """The terminal and point log files without their first line."""
    root = stack.root.log_dir("velmoraproc", 0)
    missing = []
    for t in stack.terminals:
        tdir = root / t.mac
        f = tdir / f"{t.id}.log"
        if not f.exists() or TERMINAL_FIRST_LINE not in f.read_text(encoding="utf-8", errors="replace"):
            missing.append(t.id)
        for j, p in enumerate(t.points):
            f = tdir / f"monitor{j}" / f"{t.id}-{p.cpu}.log"
            if not f.exists() or POINT_FIRST_LINE not in f.read_text(encoding="utf-8", errors="replace"):
                missing.append(f"{t.id}-{p.cpu}")
    return missing


def wait_all_logged_in(stack, timeout):
    started = time.monotonic()
    ok = stack.wait_logged_in(timeout)
    return ok, time.monotonic() - started


def many_terminals_case(local_stack, count, points, limit, timeout):
    terminals = generated_terminals(count, points)
    stack = local_stack(terminals=terminals, velmora_preexec=descriptor_limit(limit))
    # The budget line comes before the device list; thousands of terminals
    # print enough after it to move it out of the bounded console files, so
    # it is read as it comes.
    early = stack.velmora.wait_for("[main] log files open at most", timeout=timeout)
    ok, took = wait_all_logged_in(stack, timeout)
    assert ok, f"{len(stack.logged_in())} of {count} linked\n" + stack.diagnostics()
    pid = stack.velmora.daemon_pid()
    figures = process_figures(pid)
    missing = missing_log_files(stack)
    files = count * (points + 1)
    out, err = stack.velmora.output(), stack.velmora.errors()
    budget = re.search(r"\[main\] log files open at most (\d+) at once", early)
    record(f"{count} terminals x {points} points, descriptor limit {limit}: {count} linked after {took:.0f} s, "
           f"{files - len(missing)} of {files} log files written, log files open at most "
           f"{budget.group(1) if budget else '?'}, {figures['fds']} descriptors open, "
           f"CPU {figures['cpu']:.1f} s, peak resident {figures['hwm_mib']:.0f} MiB, {figures['threads']} threads")
    assert not missing, missing[:10]
    assert f"[main] open file limit: soft {limit} -> {limit}, hard {limit}\n" in out
    assert budget, out[-2000:]
    assert figures["fds"] <= limit
    assert "Unable to open file" not in err, err[-2000:]
    assert not stack.velmora.exits or set(stack.velmora.exits.values()) == {0}, stack.velmora.exits
    return figures


@pytest.mark.heavy
def test_300_terminals_of_10_points_under_1024_descriptors(local_stack):
    many_terminals_case(local_stack, 300, 10, 1024, timeout=60)


@pytest.mark.heavy
def test_2000_terminals_of_10_points_under_4096_descriptors(local_stack):
    many_terminals_case(local_stack, 2000, 10, 4096, timeout=120)


def test_100_terminals_under_200_descriptors_says_so_and_links_what_fits(local_stack):
    terminals = generated_terminals(100, 2)
    stack = local_stack(terminals=terminals, velmora_preexec=descriptor_limit(200))
    stack.velmora.wait_for("terminal_ledger_num: 100", timeout=30)
    # Wait until the links stop growing (or the process ends); they are
    # counted from the first one, which a slow machine makes only seconds
    # after the ledger is read.
    linked, last_change, started = set(), time.monotonic(), time.monotonic()
    while (not linked or time.monotonic() - last_change < 8) and time.monotonic() - started < 60:
        stack.velmora.reap()
        now = stack.logged_in()
        if now != linked:
            linked, last_change = now, time.monotonic()
        if stack.velmora.exits and any(v != 0 for v in stack.velmora.exits.values()):
            break
        time.sleep(0.5)
    out, err = stack.velmora.output(), stack.velmora.errors()
    exits = dict(stack.velmora.exits)
    crashed = [v for v in exits.values() if v < 0]
    pids = stack.velmora.daemon_pids()
    record(f"100 terminals x 2 points, descriptor limit 200: {len(linked)} linked, process "
           f"{'running' if pids else 'ended'}, exit statuses {sorted(set(exits.values()))}")
    assert not crashed, (exits, err[-3000:])
    # The line about descriptors: what the ledger needs against the limit.
    assert re.search(r"\[WARN\] 100 terminals with 200 points need about \d+ open files, the limit is 200", out), \
        out[-3000:]
    if pids:
        assert linked, stack.diagnostics()
    else:
        assert any(v > 0 for v in exits.values()), exits


def big_ledger_body(terminals, size):
    """A ledger reply of about `size` bytes: the terminals' "data" behind
    members of many small objects that the front never reads."""
    reply = ledger_reply(terminals)
    head = json.dumps({"code": reply["code"], "msg": reply["msg"]})[:-1]
    item = '{"id":"H%07d","kind":"history","value":12.5,"tags":["a","b"],"note":null}'
    parts, n, total = [], 0, 0
    while total < size:
        s = item % n
        parts.append(s)
        total += len(s) + 1
        n += 1
    return (head + ',"history":[' + ",".join(parts) + '],"data":' + json.dumps(reply["data"]) + "}"), n


@pytest.mark.heavy
@pytest.mark.parametrize("megabytes", [20, 60])
def test_large_ledger_reply_links_soon_with_bounded_memory(local_stack, tmp_path, megabytes):
    terminals = generated_terminals(4, 2)
    body, objects = big_ledger_body(terminals, megabytes * 1_000_000)
    reply_file = tmp_path / "ledger-reply.json"
    reply_file.write_text(body, encoding="utf-8")

    def serve_big_reply(websim):
        websim.fail("device", "body", body_file=str(reply_file), content_type="application/json")

    stack = local_stack(terminals=terminals, websim_setup=serve_big_reply)
    started = time.monotonic()
    first = None
    while time.monotonic() - started < 60:
        if stack.logged_in():
            first = time.monotonic() - started
            break
        stack.velmora.reap()
        time.sleep(0.1)
    pid = stack.velmora.daemon_pid()
    figures = process_figures(pid)
    record(f"ledger reply of {len(body) / 1e6:.0f} MB ({objects} small objects outside \"data\"): first link "
           f"after {first if first is None else round(first, 1)} s, peak resident {figures['hwm_mib']:.0f} MiB, "
           f"CPU {figures['cpu']:.1f} s")
    assert first is not None and first < 20, stack.diagnostics()
    assert figures["hwm_mib"] < 150
    assert "terminal_ledger_num: 4\n" in stack.velmora.output()


@pytest.mark.heavy
def test_the_log_records_of_a_large_start_do_not_hold_up_the_first_statistics(local_stack):
    """1000 terminals x 10 points write 11 000 warnings at start, each
    shipped as a log record; they wait behind the data, so the first
    statistics record reaches the topic soon after it was served."""
    terminals = generated_terminals(1000, 10)
    stack = local_stack(terminals=terminals, velmora_preexec=descriptor_limit(4096))
    ok, took = wait_all_logged_in(stack, 120)
    assert ok, f"{len(stack.logged_in())} of 1000 linked\n" + stack.diagnostics()

    def first_served():
        times = [f["t"] for frames in stack.devsim.received().values() for f in frames if f.get("code") == 0x8A]
        return min(times) if times else None

    deadline = time.monotonic() + 120
    served = None
    while served is None and time.monotonic() < deadline:
        served = first_served()
        time.sleep(1)
    assert served is not None, stack.diagnostics()
    stored = []
    while not stored and time.monotonic() < deadline:
        stored = stack.stat_messages()
        time.sleep(2)
    assert stored, stack.diagnostics()
    lag = min(m.store_ms for m in stored) / 1000 - served
    record(f"1000 terminals x 10 points: the first statistics message on the topic {lag:.1f} s after the first "
           f"record was served ({took:.0f} s to link them all)")
    assert lag <= 60, lag
