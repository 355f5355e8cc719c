"""The offline cache of event reports under faults: a first post that times
out is never followed by its stale copy; a storm of events over a full
cache with the event route refusing keeps the quiet terminals' statistics
rounds, tries the route only at the back-off's pace, names every report the
bound drops, and delivers every new event once after the route heals; a
SIGTERM or a kill -9 with reports waiting loses none, and a stale temporary
is never posted; device times before the epoch read right, and an
impossible one is refused.

Each test runs the whole stack (web service and device gateway simulators,
velmora) around the local broker (VELMORA_NAMESRV), as scripts/test.sh
provides.
"""

import json
import os
import signal
import time
from collections import Counter, defaultdict

import pytest

from stack import local_stack, namesrv  # noqa: F401  (fixtures)
from stack import devsim_tool, generated_terminals, wait_for, wait_progressing

LOGIN_TIMEOUT = 60
EVENT_ITEMS = [[25, 100], [0, 45.5], [1, 0.125], [5, 2]]


class EventRecords:
    """The event reports the web service received, read as they come (a
    large cache makes tens of thousands of records: each is fetched once)."""

    def __init__(self, web):
        self.web = web
        self.seq = 0
        self.all = []

    def update(self):
        new = self.web.requests("event", since=self.seq)
        if new:
            self.seq = new[-1]["seq"]
            self.all.extend(new)
        return self.all

    def delivered(self):
        """Answered normally, in the order they arrived."""
        return sorted((r for r in self.update() if not r.get("fault")), key=lambda r: r["time"])


def report_key(rec):
    j = rec["json"]
    return j["devId"], j["startTime"]


def event_time(i, minute=10):
    return "2024-03-05 14:%02d:%02d.%03d" % (minute + i // 60, i % 60, i % 1000)


def event_frames(term, times):
    """Raw 0x16 frames of one terminal's events, one after the other."""
    return b"".join(devsim_tool.build_reply(0x16, devsim_tool.event_body(
        {"cpu": term.points[0].cpu, "time": t, "code": 1, "items": EVENT_ITEMS})) for t in times)


def test_a_first_post_that_times_out_is_followed_only_by_the_newer_report(local_stack):
    term = generated_terminals(1, 1)[0]
    # The first post is answered after 12 s: the client gives up after 10.
    stack = local_stack(terminals=[term], websim_setup=lambda web: web.fail("event", "delay", delay=12, count=1))
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    when = "2024-03-05 14:07:09.250"
    res = sim.wave_event(term.sim_mac, cpu=term.points[0].cpu, time=when, items=EVENT_ITEMS)
    base = res["files"][0].rsplit(".", 1)[0]
    records = EventRecords(web)
    began = time.monotonic()
    wait_for("the report with the wave path",
             lambda: any(r["json"]["wavePath"] == base for r in records.update()), 60, stack, interval=0.5)
    took = time.monotonic() - began
    time.sleep(3)
    got = sorted((r for r in records.update() if r["json"]["startTime"] == when), key=lambda r: r["time"])
    # As they reached the service: the first (timed out), then only the newer.
    assert [r["json"]["wavePath"] for r in got] == ["", base], [(r["json"], r["fault"]) for r in got]
    assert got[0]["fault"] == "delay" and got[1]["fault"] is None
    assert list((stack.root.path / "dat" / "qvvr").iterdir()) == []
    out = stack.velmora.errors()
    assert "not taken (no answer); 1 report(s) wait in the offline cache, next try in 30 s" in out, out[-3000:]
    print(f"first post timed out; the report with the wave path reached the service {took:.0f} s after the "
          f"event, and nothing of the event after it")


# A full cache: reports left by a front before owners, 258 bytes each,
# 10.3 MB in all: the storm's reports take it past its bound of 10 MiB.
CACHED_REPORTS = 40_000


def fill_cache(root):
    qvvr = root.path / "dat" / "qvvr"
    qvvr.mkdir(parents=True, exist_ok=True)
    for i in range(CACHED_REPORTS):
        when = "2024-01-%02d %02d:%02d:%02d.%03d" % (1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60, i % 60,
                                                     i % 1000)
        text = json.dumps({"CpuNo": 1, "amplitude": 0.455, "devId": "OLD%05d" % (i % 500), "duration": 0.125,
                           "eventType": 1, "phase": 2, "startTime": when, "wavePath": "x" * 68},
                          indent=4, sort_keys=True)
        name = "OLD%05d-1-%s-1.txt" % (i % 500, "".join(c for c in when if c.isdigit()))
        (qvvr / name).write_text(text)
    return sum(p.stat().st_size for p in qvvr.iterdir())


@pytest.mark.heavy
def test_a_storm_over_a_full_cache_with_the_route_refusing(local_stack):
    storm_seconds = 40
    terms = generated_terminals(14, 1)
    stormy, quiet = terms[:10], terms[10:]
    cached_bytes = {}
    stack = local_stack(terminals=terms,
                        root_setup=lambda root: cached_bytes.setdefault("n", fill_cache(root)),
                        websim_setup=lambda web: web.fail("event", "status", status=503))
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    for t in terms:  # a new record at every query, so every round publishes
        sim.set_values(t.sim_mac, stat_time="2024-03-05 14:00:00", stat_time_step=60)
    records = EventRecords(web)

    def queries(t):
        return sum(1 for f in sim.received(t.sim_mac) if f["code"] == 0x8B)

    refusing_since = time.monotonic()
    start = {t.key: queries(t) for t in quiet}
    end = time.monotonic() + storm_seconds
    made = []
    i = 0
    while time.monotonic() < end:
        # Five events a terminal every half second: 100 a second in all.
        times = [event_time(i * 5 + k) for k in range(5)]
        for t in stormy:
            sim.call("push", mac=t.sim_mac, raw=event_frames(t, times).hex())
            made.extend((t.id, w) for w in times)
        i += 1
        time.sleep(0.5)
    rounds = {t.key: queries(t) - start[t.key] for t in quiet}
    expected = storm_seconds // 20 - 1
    print(f"statistics rounds of the quiet terminals in {storm_seconds} s of {len(made)} events over "
          f"{CACHED_REPORTS} cached reports ({cached_bytes['n']} bytes), the event route answering 503: {rounds}")
    for t in quiet:
        assert rounds[t.key] >= expected, (t.key, rounds, stack.diagnostics())

    # The cache over its bound: each report it drops is named, with the count.
    out = stack.velmora.errors()
    dropped = [line for line in out.splitlines() if "over 10485760 bytes: report " in line]
    assert dropped, out[-3000:]
    assert dropped[-1].endswith(f"dropped unsent ({len(dropped)} dropped so far)"), dropped[-1]
    assert all(".velmoraproc_0." in line for line in dropped)

    # Healed once the storm is over. The next try comes at the end of the
    # pause the last refusal began (30 s, then 60 s, ...).
    refused = list(records.update())
    assert refused and all(r["status"] == 503 for r in refused)
    refusal = time.time() - refused[0]["time"]
    web.heal("event")
    healed = time.monotonic()
    assert len(refused) <= 4, len(refused)
    want = set(made)

    def every_new_event():
        got = {report_key(r) for r in records.delivered()}
        return want <= got

    # The old reports go first, at the pace of the machine; the first post
    # after the heal waits out the pause the last refusal began.
    pause = 30 * 2 ** (len(refused) - 1)
    wait_progressing("every new event delivered", every_new_event, lambda: len(records.update()), pause + 60,
                     stack, interval=2)
    after = time.monotonic() - healed
    time.sleep(3)
    delivered = Counter(report_key(r) for r in records.delivered())
    twice = [k for k, n in delivered.items() if n > 1]
    assert not twice, twice[:5]
    # In the order they were made: every older report that was not dropped
    # went out before the new ones.
    old = sum(1 for k in delivered if k[0].startswith("OLD"))
    assert old == CACHED_REPORTS - len(dropped), (old, len(dropped))
    assert list((stack.root.path / "dat" / "qvvr").iterdir()) == []
    print(f"the event route refused for {refusal:.0f} s: {len(refused)} posts reached it (the back-off's pace); "
          f"{len(dropped)} cached reports dropped past the bound, each named; after it healed every one of the "
          f"{len(want)} new events was delivered once within {after:.0f} s, behind {old} older cached reports "
          f"(in the order they were made)")


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "kill-9"])
def test_a_stop_or_a_kill_loses_no_waiting_report_and_a_stale_temporary_is_never_posted(local_stack, how):
    terms = generated_terminals(2, 1)
    stack = local_stack(terminals=terms)
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    # Answers after 60 s: every post times out after 10 s.
    web.fail("event", "delay", delay=60)
    qvvr = stack.root.path / "dat" / "qvvr"
    made = []
    for i in range(8):
        for t in terms:
            when = event_time(i)
            sim.push(t.sim_mac, event={"cpu": t.points[0].cpu, "time": when, "code": 1, "items": EVENT_ITEMS})
            made.append((t.id, when))
        time.sleep(1)
    # Every report is on disk (written ahead) while the route is slow.
    wait_for("every report in the cache", lambda: len(list(qvvr.glob("*.txt"))) == len(made), 20, stack)
    pid = stack.velmora.daemon_pid()
    os.kill(pid, how)
    wait_for("velmora ended", lambda: not stack.velmora.daemon_pids(), 25, stack)
    # A temporary a crashed write left, with a report that must not be posted.
    stale = qvvr / ("STALE-1-20240305141010000-1.velmoraproc_0.1.txt.tmp.%d.0" % pid)
    stale.write_text(json.dumps({"devId": "STALE", "startTime": "2024-03-05 14:10:10.000", "wavePath": ""}))
    web.heal("event")
    records = EventRecords(web)
    velmora = stack.restart_velmora()
    began = time.monotonic()
    wait_for("every event delivered after the restart",
             lambda: set(made) <= {report_key(r) for r in records.delivered()}, 60, stack, interval=0.5)
    took = time.monotonic() - began
    time.sleep(3)
    delivered = Counter(report_key(r) for r in records.delivered())
    assert all(delivered[k] == 1 for k in made), [(k, delivered[k]) for k in made if delivered[k] != 1]
    assert set(delivered) == set(made), set(delivered) - set(made)
    assert not any("STALE" in r["body"] for r in records.update())
    assert not stale.exists()
    assert any("[startup] removed 1 temporary file(s) an earlier process left in " in line and
               line.endswith("dat/qvvr") for line in velmora.output().splitlines()), velmora.output()[-3000:]
    assert list(qvvr.iterdir()) == []
    print(f"{how.name} with {len(made)} reports waiting on a route answering after 60 s: all delivered once "
          f"{took:.0f} s after the restart; the stale temporary removed, never posted")


def test_device_times_before_the_epoch_and_impossible_ones(local_stack):
    term = generated_terminals(1, 1)[0]
    stack = local_stack(terminals=[term], velmora_env={"TZ": "CST-8"})
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    cpu = term.points[0].cpu
    # A terminal whose clock was reset: local midnight of 1970-01-01 lies
    # 8 h before the epoch at UTC+8.
    sim.push(term.sim_mac, event={"cpu": cpu, "time": "1970-01-01 00:00:00.500", "code": 1, "items": EVENT_ITEMS})
    sim.push(term.sim_mac, event={"cpu": cpu, "time": [2026, 13, 6, 8, 0, 1, 500], "code": 1, "items": EVENT_ITEMS})
    sim.push(term.sim_mac, event={"cpu": cpu, "time": "2024-03-05 14:07:09.250", "code": 1, "items": EVENT_ITEMS})
    records = EventRecords(web)
    wait_for("two reports", lambda: len(records.delivered()) >= 2, 30, stack)
    time.sleep(2)
    assert [r["json"]["startTime"] for r in records.delivered()] == ["1970-01-01 00:00:00.500",
                                                                    "2024-03-05 14:07:09.250"]
    line = f"[Device {term.id}] event of point {cpu} refused: impossible device time 2026-13-06 08:00:01.500"
    assert line in stack.velmora.errors()
