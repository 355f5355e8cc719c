"""The offline cache of event reports under faults: a first post that times
out is never followed by its stale copy; a storm of events over a full
cache with the event route refusing keeps the quiet terminals' statistics
rounds, tries the route only at the back-off's pace, takes what the bound
drops from the storm alone in a few counted lines, and delivers every other
report once after the route heals; a SIGTERM or a kill -9 with reports
waiting loses none, also right after a burst of 20 000, and a stale
temporary is never posted; device times before the epoch read right, and an
impossible one is refused.

Each test runs the whole stack (web service and device gateway simulators,
velmora) around the local broker (VELMORA_NAMESRV), as scripts/test.sh
provides.
"""

import json
import os
import re
import signal
import time
from collections import Counter, defaultdict

import pytest

from stack import local_stack, namesrv  # noqa: F401  (fixtures)
from stack import devsim_tool, generated_terminals, record, wait_for, wait_progressing
from qvvr_cache import cached_reports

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
    # One refusal brings no pause: the newer report went out at once.
    assert "next try in" not in stack.velmora.errors()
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
        text = json.dumps({"CpuNo": 1, "amplitude": 0.455, "devId": "OLD%05d" % (i % 4000), "duration": 0.125,
                           "eventType": 1, "phase": 2, "startTime": when, "wavePath": "x" * 68},
                          indent=4, sort_keys=True)
        name = "OLD%05d-1-%s-1.txt" % (i % 4000, "".join(c for c in when if c.isdigit()))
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

    # The cache over its bound: the terminals holding the most (the storm's)
    # lose their oldest; the quiet ones (the cached reports of 4 000
    # terminals of 10 each) lose none. One counted line per terminal and 10 s at most.
    # The last drops are said within 10 s of them.
    time.sleep(12)
    log = (stack.root.log_dir() / "process.log").read_text(errors="replace")
    dropped = [line for line in log.splitlines() if "over 10485760 bytes: " in line]
    assert dropped, stack.velmora.errors()[-3000:]
    assert all("【WARN】" in line for line in dropped), dropped[:3]
    storm_ids = {t.id for t in stormy}
    by_terminal = Counter()
    for line in dropped:
        count, rest = line.split("over 10485760 bytes: ", 1)[1].split(" report(s) of terminal ", 1)
        by_terminal[rest.split(" ", 1)[0]] += int(count)
    assert set(by_terminal) <= storm_ids, by_terminal
    assert len(dropped) <= len(stormy) * (storm_seconds // 10 + 2), len(dropped)
    lost = sum(by_terminal.values())

    # Healed once the storm is over. The next try comes at the end of the
    # pause three refusals in a row began (30 s, then 60 s, ...); each pause
    # ends in one post per poster.
    refused = list(records.update())
    assert refused and all(r["status"] == 503 for r in refused)
    refusal = time.time() - refused[0]["time"]
    web.heal("event")
    healed = time.monotonic()
    assert len(refused) <= 4 * 3, len(refused)
    want_old = CACHED_REPORTS

    seen = {}

    def everything_not_dropped():
        got = records.delivered()
        seen["old"] = sum(1 for r in got if r["json"]["devId"].startswith("OLD"))
        seen["all"] = len(got)
        return seen["old"] >= want_old and seen["all"] >= CACHED_REPORTS + len(made) - lost

    # Delivered at the pace of the machine; the first post after the heal may
    # wait out the whole pause the last refusals began (10 min at the most).
    try:
        wait_progressing("every report not dropped delivered", everything_not_dropped,
                         lambda: len(records.update()), 660, stack, interval=2)
    except AssertionError as e:
        raise AssertionError(f"delivered {seen} of {want_old} old and {CACHED_REPORTS + len(made) - lost} in all; "
                             f"{len(records.update()) - len(records.delivered())} refused") from e
    after = time.monotonic() - healed
    time.sleep(3)
    delivered = Counter(report_key(r) for r in records.delivered())
    twice = [k for k, n in delivered.items() if n > 1]
    assert not twice, twice[:5]
    old = sum(1 for k in delivered if k[0].startswith("OLD"))
    assert old == CACHED_REPORTS, old
    storm_delivered = Counter(k[0] for k in delivered if k[0] in storm_ids)
    made_by = Counter(tid for tid, _ in made)
    assert {t: storm_delivered[t] + by_terminal[t] for t in storm_ids} == dict(made_by), (storm_delivered, by_terminal)
    # Each terminal's reports in the order they were made.
    for t in storm_ids:
        times = [r["json"]["startTime"] for r in records.delivered() if r["json"]["devId"] == t]
        assert times == sorted(times), t
    assert list((stack.root.path / "dat" / "qvvr").iterdir()) == []
    record(f"storm over a full cache, the event route refusing for {refusal:.0f} s: {len(refused)} posts reached it; "
           f"{lost} of the storm's {len(made)} reports dropped past the bound in {len(dropped)} line(s), none of the "
           f"{CACHED_REPORTS} quiet ones; after it healed everything else was delivered once within {after:.0f} s, "
           f"each terminal in order")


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
    wait_for("every report in the cache", lambda: len(cached_reports(qvvr)) == len(made), 20, stack)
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


BURST_LINKS = 10
BURST_EACH = 2_000


@pytest.mark.heavy
@pytest.mark.parametrize("how, after", [(signal.SIGKILL, 5), (signal.SIGTERM, 1)], ids=["kill-9", "SIGTERM"])
def test_a_burst_of_20000_reports_survives_a_kill_or_a_stop_right_after_it(local_stack, how, after):
    terms = generated_terminals(BURST_LINKS, 1)
    stack = local_stack(terminals=terms, websim_setup=lambda web: web.fail("event", "status", status=503))
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    qvvr = stack.root.path / "dat" / "qvvr"
    made = []
    began = time.monotonic()
    for chunk in range(0, BURST_EACH, 200):
        times = [event_time(i) for i in range(chunk, chunk + 200)]
        for t in terms:
            sim.call("push", mac=t.sim_mac, raw=event_frames(t, times).hex())
            made.extend((t.id, w) for w in times)
    pushed = time.monotonic() - began
    # A frame the gateway sent that velmora has not read yet is no report
    # (the stop closes the links; a kill loses the socket's buffer): the
    # signal comes `after` seconds after the last report was made, on disk
    # by then with group commit.
    wait_for("every report made", lambda: len(cached_reports(qvvr)) == len(made), 180, stack, interval=0.2)
    on_disk_in = time.monotonic() - began
    time.sleep(after)
    pid = stack.velmora.daemon_pid()
    on_disk_before = len(cached_reports(qvvr))
    stop_line = ""
    if how == signal.SIGTERM:
        os.kill(pid, how)
        run = stack.velmora
        wait_for("velmora ended", lambda: run.reap() or pid in run.exits, 30, stack, interval=0.05)
        assert run.exits[pid] == 0, (run.exits, stack.diagnostics())
        out = stack.velmora.output()
        at = out.rfind("[stop] stopped in")
        assert at >= 0, out[-3000:]
        stop_line = out[at:].splitlines()[0]
        counts = re.search(r"(\d+) event report\(s\) in the offline cache, (\d+) event report\(s\) lost", stop_line)
        assert counts, stop_line
        kept, lost = int(counts.group(1)), int(counts.group(2))
        assert kept == len(cached_reports(qvvr)), (stop_line, len(cached_reports(qvvr)))
        assert lost == 0, stop_line
    else:
        os.kill(pid, how)
        wait_for("velmora ended", lambda: not stack.velmora.daemon_pids(), 25, stack)
    on_disk = len(cached_reports(qvvr))
    web.heal("event")
    records = EventRecords(web)
    refused = len(records.update())
    stack.restart_velmora()
    restarted = time.monotonic()
    want = set(made)
    wait_for("every report delivered after the restart",
             lambda: want <= {report_key(r) for r in records.delivered()}, 300, stack, interval=2)
    took = time.monotonic() - restarted
    time.sleep(3)
    delivered = Counter(report_key(r) for r in records.delivered())
    assert all(delivered[k] == 1 for k in made), [(k, delivered[k]) for k in made if delivered[k] != 1][:5]
    assert set(delivered) == want
    record(f"burst of {len(made)} reports ({BURST_LINKS} links x {BURST_EACH}, pushed in {pushed:.1f} s"
           f", all on disk {on_disk_in:.1f} s after the first) with the "
           f"event route refusing ({refused} posts), {how.name} {after} s after the last frame: {on_disk_before} on "
           f"disk just before it, {on_disk} after{'; ' + stop_line if stop_line else ''}; after the restart every "
           f"one delivered once within {took:.0f} s")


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
