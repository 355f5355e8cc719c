"""No waveform is lost to a burst, a slow upload route or a restart: 130
groups on one point during an upload outage are all reported with their
wave path once the route is back; an upload route that answers 40 s after
it has read the file takes every file once; a group received while the
route is down, then SIGTERM, is uploaded and reported after the restart.

Each test runs the whole stack (web service and device gateway simulators,
velmora) around the local broker (VELMORA_NAMESRV), as scripts/test.sh
provides; each takes about a minute.
"""

import datetime
import os
import signal
import time

from conftest import ProgramRun, _proc_stat, program_path
from stack import generated_terminals, local_stack, namesrv, wait_for  # noqa: F401  (fixtures)

LOGIN_TIMEOUT = 60
EVENT_ITEMS = [[25, 100], [0, 45.5], [1, 0.125], [5, 2]]


def event_time(i):
    """A distinct event time to the millisecond, i seconds apart."""
    t = datetime.datetime(2024, 3, 5, 14, 0, 0) + datetime.timedelta(seconds=i, milliseconds=100 + i)
    return t.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (t.microsecond // 1000)


def delivered(web, endpoint):
    """Requests the simulator answered normally."""
    return [r for r in web.requests(endpoint) if not r.get("fault")]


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
