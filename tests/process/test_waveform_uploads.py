"""No waveform is lost to a burst, a slow upload route or a restart: 130
groups on one point during an upload outage are all reported with their
wave path once the route is back; an upload route that answers 40 s after
it has read the file takes every file once; one that reads the file and
never answers is given up after a minute without a byte and tried again;
60 terminals with a group each, on routes answering after 5 s, are all
reported with their wave path within 4 minutes (uploads and posts in
parallel); a group received while the route is down, then SIGTERM, is
uploaded and reported after the restart; files an earlier release left
without a group record are uploaded at the start with their cached report,
a damaged record is set aside and named, and an event of year 0 refused.

Each test runs the whole stack (web service and device gateway simulators,
velmora) around the local broker (VELMORA_NAMESRV), as scripts/test.sh
provides; each takes one to four minutes.
"""

import datetime
import os
import signal
import time

from conftest import ProgramRun, _proc_stat, program_path
from stack import generated_terminals, local_stack, namesrv, record, wait_for  # noqa: F401  (fixtures)

LOGIN_TIMEOUT = 60
EVENT_ITEMS = [[25, 100], [0, 45.5], [1, 0.125], [5, 2]]


def event_time(i):
    """A distinct event time to the millisecond, i seconds apart."""
    t = datetime.datetime(2024, 3, 5, 14, 0, 0) + datetime.timedelta(seconds=i, milliseconds=100 + i)
    return t.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (t.microsecond // 1000)


def delivered(web, endpoint):
    """Requests the simulator answered normally: at once, or late on a
    "delay" route (the normal answer after the delay)."""
    return [r for r in web.requests(endpoint) if r.get("fault") in (None, "delay") and r.get("status") == 200]


def upload_path(rec):
    return {p["name"]: p for p in rec["parts"]}["path"]["text"]


def wave_paths(web):
    """startTime -> wave paths of the delivered event reports, in arrival order."""
    out = {}
    for r in delivered(web, "event"):
        if isinstance(r["json"], dict):
            out.setdefault(r["json"]["startTime"], []).append(r["json"]["wavePath"])
    return out


def reported_with_wave_path(web, events):
    got = wave_paths(web)
    return [when for when, base in events if base in got.get(when, [])]


def wave_dir_empty(stack, term):
    d = stack.root.bin / "wave" / term.mac
    return d.is_dir() and not any(d.iterdir())


def one_terminal_stack(local_stack):
    term = generated_terminals(1, 1)[0]
    stack = local_stack(terminals=[term])
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    return stack, term, term.points[0]


def test_130_groups_on_one_point_during_an_upload_outage_are_all_reported_with_their_wave_path(local_stack):
    groups = 130
    stack, term, point = one_terminal_stack(local_stack)
    web, sim = stack.websim, stack.devsim
    web.fail("fileupload", "status", status=503)
    began = time.monotonic()

    def refused_cfgs():
        return {upload_path(r) for r in web.requests("fileupload") if r.get("fault") and upload_path(r).endswith(".cfg")}

    events = []
    for i in range(groups):
        res = sim.wave_event(term.sim_mac, cpu=point.cpu, time=event_time(i), items=EVENT_ITEMS)
        events.append((event_time(i), res["files"][0].rsplit(".", 1)[0]))
        # In tens, as a terminal records them: each group paired and its
        # upload refused before the next ten come.
        if i % 10 == 9 or i == groups - 1:
            wait_for(f"{i + 1} groups paired and refused", lambda: len(refused_cfgs()) >= i + 1, 60, stack)
    outage = time.monotonic() - began
    refused = len(web.requests("fileupload"))
    assert reported_with_wave_path(web, events) == []
    web.heal("fileupload")
    healed = time.monotonic()

    wait_for("every event reported with its wave path",
             lambda: len(reported_with_wave_path(web, events)) == groups, 150, stack, interval=1)
    after = time.monotonic() - healed
    got = wave_paths(web)
    for when, base in events:
        assert got[when] == ["", base], (when, got[when])
    paths = sorted(upload_path(r) for r in delivered(web, "fileupload"))
    assert len(paths) == 2 * groups and len(set(paths)) == len(paths), paths[:6]
    wait_for("nothing left in bin/wave", lambda: wave_dir_empty(stack, term), 20, stack)
    assert "[Qvvr Timeout]" not in stack.velmora.output()
    print(f"{groups} groups on one point in a {outage:.0f} s upload outage ({refused} refused upload requests): "
          f"{len(reported_with_wave_path(web, events))} of {groups} reported with their wave path, "
          f"the last {after:.0f} s after the route came back")


def test_an_upload_answered_40_s_after_the_file_is_read_succeeds_and_is_sent_once(local_stack):
    stack, term, point = one_terminal_stack(local_stack)
    web, sim = stack.websim, stack.devsim
    web.fail("fileupload", "delay", delay=40, count=1)
    when = event_time(0)
    res = sim.wave_event(term.sim_mac, cpu=point.cpu, time=when, items=EVENT_ITEMS)
    base = res["files"][0].rsplit(".", 1)[0]
    began = time.monotonic()
    wait_for("the report with the wave path", lambda: base in wave_paths(web).get(when, []), 75, stack, interval=1)
    took = time.monotonic() - began
    ups = web.requests("fileupload")
    # Each file once: the slow answer was waited for, not given up and sent again.
    assert [upload_path(r) for r in ups] == [f"comtrade/wave/{term.mac}/{name}" for name in res["files"]], ups
    assert ups[0]["fault"] == "delay" and ups[0]["status"] == 200
    assert wave_paths(web)[when] == ["", base]
    print(f"upload route answering 40 s after reading the file: {len(ups)} upload requests for "
          f"{len(res['files'])} files, reported with its wave path {took:.0f} s after the event")


def test_an_upload_route_that_reads_the_file_and_never_answers_is_given_up_and_tried_again_within_90_s(local_stack):
    stack, term, point = one_terminal_stack(local_stack)
    web, sim = stack.websim, stack.devsim
    # The first upload request is read whole, then held without an answer
    # (longer than the test lasts); the next ones are answered.
    web.fail("fileupload", "delay", delay=600, count=1)
    when = event_time(0)
    res = sim.wave_event(term.sim_mac, cpu=point.cpu, time=when, items=EVENT_ITEMS)
    base = res["files"][0].rsplit(".", 1)[0]
    wait_for("the event reported without its wave path", lambda: wave_paths(web).get(when) == [""], 30, stack)
    reported = [r for r in delivered(web, "event") if r["json"]["startTime"] == when][0]["time"]
    # Recorded once answered: the held request is not, its retry is.
    ups = wait_for("the upload tried again", lambda: web.requests("fileupload"), 120, stack, interval=1)
    retried = ups[0]["time"] - reported
    assert upload_path(ups[0]) == f"comtrade/wave/{term.mac}/{res['files'][0]}", ups
    assert "no byte moved for 60 s" in stack.velmora.errors()
    wait_for("the report with the wave path", lambda: base in wave_paths(web).get(when, []), 30, stack, interval=1)
    assert wave_paths(web)[when] == ["", base]
    record(f"upload route holding the file without an answer: given up and tried again {retried:.0f} s after the "
           f"event was reported (at most 90 s)")
    assert 55 <= retried <= 90, retried


def test_60_terminals_with_a_group_each_on_routes_answering_after_5_s_are_all_reported_within_4_minutes(local_stack):
    """Needs the event posts in parallel as well as the uploads."""
    terms = generated_terminals(60, 1)
    stack = local_stack(terminals=terms)
    assert stack.wait_logged_in(LOGIN_TIMEOUT * 2), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    web.fail("event", "delay", delay=5)
    web.fail("fileupload", "delay", delay=5)
    events = []
    for i, term in enumerate(terms):
        when = event_time(i)
        res = sim.wave_event(term.sim_mac, cpu=term.points[0].cpu, time=when, items=EVENT_ITEMS)
        events.append((when, res["files"][0].rsplit(".", 1)[0]))
    began = time.monotonic()
    began_wall = time.time()
    done = 0
    while time.monotonic() - began < 240 and done < len(events):
        time.sleep(2)
        done = len(reported_with_wave_path(web, events))
    ups = web.requests("fileupload")
    most = max_at_once(ups)
    # Each report is read on arrival and answered 5 s later.
    answered = [r["time"] + 5 - began_wall for r in delivered(web, "event") if r["json"]["wavePath"]]
    last = max(answered, default=float("nan"))
    record(f"60 terminals, a waveform group each, event and upload routes answering after 5 s: {done} of "
           f"{len(events)} wave-path reports, the last answered {last:.0f} s after the events "
           f"({len(ups)} upload requests, at most {most} at once)")
    assert done == len(events), stack.diagnostics()
    assert most >= 2, most
    # Each group uploaded and reported with its wave path once, after its
    # plain report or in its place.
    got = wave_paths(web)
    for when, base in events:
        assert [p for p in got[when] if p] == [base] and got[when][-1] == base, (when, got[when])
    paths = [upload_path(r) for r in delivered(web, "fileupload")]
    assert len(paths) == 2 * len(events) and len(set(paths)) == len(paths), sorted(paths)[:6]
    # A group's files and record go once its wave-path report is on disk.
    wait_for("nothing left in bin/wave", lambda: all(wave_dir_empty(stack, t) for t in terms), 20, stack)
    assert not any((stack.root.path / "dat" / "waveform").iterdir())


def max_at_once(recs):
    """The most requests under way at once: each from its reading (time) to
    about 5 s later, its answer."""
    spans = sorted(r["time"] for r in recs)
    return max((sum(1 for t in spans if s <= t < s + 5) for s in spans), default=0)


def test_a_group_received_before_a_sigterm_is_uploaded_and_reported_after_the_restart(local_stack):
    stack, term, point = one_terminal_stack(local_stack)
    web, sim = stack.websim, stack.devsim
    web.fail("fileupload", "status", status=503)
    when = event_time(0)
    res = sim.wave_event(term.sim_mac, cpu=point.cpu, time=when, items=EVENT_ITEMS)
    base = res["files"][0].rsplit(".", 1)[0]
    wait_for("the event reported without its wave path", lambda: wave_paths(web).get(when) == [""], 30, stack)
    wait_for("its upload refused", lambda: any(r.get("fault") for r in web.requests("fileupload")), 30, stack)

    # Whether the stop is orderly or at once, its exit status is not the point.
    pid = stack.velmora.daemon_pid()
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (_proc_stat(pid) or ("", "Z"))[1] != "Z":
        time.sleep(0.1)
    stack.velmora.stop()
    assert _proc_stat(pid) is None, "velmora did not end after SIGTERM"
    web.heal("fileupload")
    refused = len(web.requests("fileupload"))

    stack.velmora = ProgramRun(stack.root, program_path("velmora"), stack.velmora_args, env=stack.velmora_env)
    restarted = time.monotonic()
    wait_for("the report with the wave path after the restart",
             lambda: base in wave_paths(web).get(when, []), 60, stack, interval=0.5)
    took = time.monotonic() - restarted
    assert wave_paths(web)[when] == ["", base]
    ups = delivered(web, "fileupload")
    assert sorted(upload_path(r) for r in ups) == sorted(
        f"comtrade/wave/{term.mac}/{name}" for name in res["files"]), ups
    wait_for("nothing left in bin/wave", lambda: wave_dir_empty(stack, term), 10, stack)
    assert not any((stack.root.path / "dat" / "waveform").iterdir())
    print(f"SIGTERM with a group waiting for its upload ({refused} refused upload requests): after the restart "
          f"its {len(ups)} files uploaded and the event reported with its wave path in {took:.1f} s")


def test_files_left_without_a_record_are_uploaded_with_their_cached_report_and_a_damaged_record_set_aside(
        local_stack):
    stack, term, point = one_terminal_stack(local_stack)
    web, sim = stack.websim, stack.devsim
    # The event's plain report stays in the offline cache, its files in bin/wave.
    web.fail("event", "status", status=503)
    web.fail("fileupload", "status", status=503)
    when = event_time(0)
    res = sim.wave_event(term.sim_mac, cpu=point.cpu, time=when, items=EVENT_ITEMS)
    base = res["files"][0].rsplit(".", 1)[0]
    wait_for("its report refused", lambda: any(r.get("fault") for r in web.requests("event")), 30, stack)
    wait_for("its upload refused", lambda: any(r.get("fault") for r in web.requests("fileupload")), 30, stack)
    pid = stack.velmora.daemon_pid()
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (_proc_stat(pid) or ("", "Z"))[1] != "Z":
        time.sleep(0.1)
    stack.velmora.stop()

    # As an earlier release leaves it: no group records; and one damaged.
    records = stack.root.path / "dat" / "waveform"
    for f in records.iterdir():
        f.unlink()
    (records / "group-1-2-3.json").write_text("{damaged")
    web.heal("event")
    web.heal("fileupload")
    stack.velmora = ProgramRun(stack.root, program_path("velmora"), stack.velmora_args, env=stack.velmora_env)
    restarted = time.monotonic()
    wait_for("the report with the wave path after the restart",
             lambda: base in wave_paths(web).get(when, []), 150, stack, interval=1)
    took = time.monotonic() - restarted
    assert [p for p in wave_paths(web)[when] if p] == [base]
    ups = delivered(web, "fileupload")
    assert sorted(upload_path(r) for r in ups) == sorted(f"comtrade/wave/{term.mac}/{n}" for n in res["files"]), ups
    wait_for("nothing left in bin/wave", lambda: wave_dir_empty(stack, term), 10, stack)
    aside = stack.root.path / "dat" / "waveform_bad" / "group-1-2-3.json"
    assert aside.read_text() == "{damaged"
    process_log = (stack.root.log_dir() / "process.log").read_text(errors="replace")
    assert f"{records}/group-1-2-3.json is no waveform record: moved aside to {aside}" in process_log

    # A terminal whose clock was never set: year 0 is refused, not posted.
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    sim.push(term.sim_mac, event={"cpu": point.cpu, "time": [0, 1, 1, 0, 0, 0, 0], "code": 1, "items": EVENT_ITEMS})
    line = f"[Device {term.id}] event of point {point.cpu} refused: impossible device time 0000-01-01 00:00:00.000"
    wait_for("the year-0 event refused", lambda: line in stack.velmora.errors(), 30, stack)
    assert not any(r["json"]["startTime"].startswith("0-") for r in delivered(web, "event") if r["json"])
    record(f"files left in bin/wave without a record, their report cached: uploaded and reported with the wave "
           f"path {took:.0f} s after the start")
