"""Every transient reaches the platform with its waveform: a slow event
service does not hold up the statistics rounds, an outage of the event and
upload services loses no report and no waveform, files complete before
their event still pair, names without a point number and names in GBK go
through, and a full disk leaves no garbage to post.

Each test runs the whole stack (web service and device gateway simulators,
velmora) around the local broker (VELMORA_NAMESRV), as scripts/test.sh
provides. The slow-service and outage tests take about two minutes each.
"""

import base64
import os
import subprocess
import time
from collections import defaultdict

import pytest

from stack import local_stack, namesrv  # noqa: F401  (fixtures)
from stack import generated_terminals
from stack import record
from stack import wait_for

LOGIN_TIMEOUT = 60
EVENT_ITEMS = [[25, 100], [0, 45.5], [1, 0.125], [5, 2]]


def delivered(web, endpoint):
    """Requests the simulator answered normally."""
    return [r for r in web.requests(endpoint) if not r.get("fault")]


def reports_by_event(web):
    """startTime -> delivered event reports, in arrival order."""
    out = defaultdict(list)
    for r in delivered(web, "event"):
        if isinstance(r["json"], dict):
            out[r["json"]["startTime"]].append(r)
    return out


def upload_path(rec):
    return {p["name"]: p for p in rec["parts"]}["path"]["text"]


def wave_dir_empty(stack, term):
    d = stack.root.bin / "wave" / term.mac
    return d.is_dir() and not any(d.iterdir())


def event_time(i):
    return "2024-03-05 14:%02d:%02d.%03d" % (10 + i, 5 + i, 100 + i)


def test_a_slow_event_service_does_not_hold_up_the_statistics_rounds(local_stack):
    run_seconds = 120
    terms = generated_terminals(4, 1)
    reporter, quiet = terms[0], terms[1:]
    stack = local_stack(terminals=terms)
    for t in terms:  # a new record at every query, so every round publishes
        stack.devsim.set_values(t.sim_mac, stat_time="2024-03-05 14:00:00", stat_time_step=60)
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    # Answers after 30 s: every post runs into the client's time-out.
    stack.websim.fail("event", "delay", delay=30)

    def queries(t):
        return sum(1 for f in stack.devsim.received(t.sim_mac) if f["code"] == 0x8B)

    start = {t.key: queries(t) for t in terms}
    end = time.monotonic() + run_seconds
    sent = 0
    while time.monotonic() < end:
        stack.devsim.push(reporter.sim_mac, event={"cpu": reporter.points[0].cpu, "time": event_time(sent % 50),
                                                   "code": 1, "items": EVENT_ITEMS})
        sent += 1
        time.sleep(4)
    rounds = {t.key: queries(t) - start[t.key] for t in terms}
    expected = run_seconds // 20 - 1
    print(f"statistics rounds in {run_seconds} s with the event service answering after 30 s "
          f"({sent} events): {rounds}")
    for t in terms:
        assert rounds[t.key] >= expected, (t.key, rounds, stack.diagnostics())
    # Every round's record reached the topic.
    published = defaultdict(set)
    for m in stack.stat_messages():
        from stack import parse_data_message
        d = parse_data_message(m.body)
        published[d.id].add(d.items[0].time_sec)
    for t in quiet:
        assert len(published[t.key]) >= queries(t) - 1, (t.key, len(published[t.key]), queries(t))
    # The service was tried at the pace of the back-off (a time-out, 30 s,
    # a time-out, 60 s...), not once per event.
    posts = len(stack.websim.requests("event"))
    print(f"event posts while the service answered after 30 s: {posts} for {sent} events")
    assert 1 <= posts <= 4, posts


def test_an_outage_of_the_event_and_upload_services_loses_no_report_and_no_waveform(local_stack):
    # 75 s rather than minutes: long enough for two failed upload attempts
    # 30 s apart and for the cache's resend pass to find the service away.
    outage = 75
    term = generated_terminals(1, 1)[0]
    stack = local_stack(terminals=[term])
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    web.fail("event", "close")
    web.fail("fileupload", "status", status=503)
    began = time.monotonic()
    events = []
    for i in range(3):
        res = sim.wave_event(term.sim_mac, cpu=term.points[0].cpu, time=event_time(i), items=EVENT_ITEMS)
        events.append((event_time(i), res["files"][0].rsplit(".", 1)[0], res["files"]))
    wait_for("the first upload attempts", lambda: len(web.requests("fileupload")) >= 6, 60, stack)
    time.sleep(max(0.0, outage - (time.monotonic() - began)))
    failed_uploads = len(web.requests("fileupload"))
    web.heal("event")
    web.heal("fileupload")
    healed = time.monotonic()

    def all_reported():
        got = reports_by_event(web)
        return all(any(r["json"]["wavePath"] == base for r in got[when]) for when, base, _ in events)

    wait_for("every event reported with its wave path", all_reported, 150, stack, interval=1)
    after = time.monotonic() - healed
    time.sleep(35)  # a further resend pass and upload round: nothing more may come
    got = reports_by_event(web)
    for when, base, files in events:
        waved = [r for r in got[when] if r["json"]["wavePath"] == base]
        assert len(waved) == 1, (when, [r["json"] for r in got[when]])
        # Nothing of the event after its report with the wave path.
        assert got[when][-1] is waved[0], (when, [r["json"] for r in got[when]])
    ok_uploads = delivered(web, "fileupload")
    paths = [upload_path(r) for r in ok_uploads]
    want = sorted(f"comtrade/wave/{term.mac}/{name}" for _, _, files in events for name in files)
    assert sorted(paths) == want, paths  # each file once after its success
    assert wave_dir_empty(stack, term)
    out = stack.velmora.errors()
    assert "failed 1 time(s); files kept, next try in 30 s" in out
    print(f"outage {outage} s: {failed_uploads} refused upload requests; every event reported with its wave "
          f"path {after:.0f} s after the services came back; {len(ok_uploads)} files uploaded once each")


def test_a_half_failing_event_service_slows_delivery_little(local_stack):
    # Every other post refused for two minutes: a refusal between successes
    # brings no pause, so the reports keep flowing.
    run_seconds = 120
    terms = generated_terminals(4, 1)
    stack = local_stack(terminals=terms)
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    web.fail("event", "status", status=503, every=2)
    made = []
    began = time.monotonic()
    i = 0
    while time.monotonic() - began < run_seconds:
        for t in terms:
            when = event_time(i)
            sim.push(t.sim_mac, event={"cpu": t.points[0].cpu, "time": when, "code": 1, "items": EVENT_ITEMS})
            made.append((t.id, when))
        i += 1
        time.sleep(max(0.0, began + 5 * i - time.monotonic()))
    ended = time.time()
    requests = web.requests("event")
    web.heal("event")
    got = {(r["json"]["devId"], r["json"]["startTime"]) for r in requests
           if not r.get("fault") and isinstance(r["json"], dict) and r["time"] <= ended}
    refused = sum(1 for r in requests if r.get("fault"))
    share = len(got & set(made)) / len(made)
    assert share >= 0.8, (len(got & set(made)), len(made), refused)
    wait_for("every report delivered", lambda: set(made) <= {
        (r["json"]["devId"], r["json"]["startTime"]) for r in delivered(web, "event")}, 60, stack)
    record(f"every other event post refused for {run_seconds} s, 4 terminals with an event every 5 s: "
           f"{len(got & set(made))} of {len(made)} reports ({share:.0%}) delivered during it, {refused} refusals")


@pytest.mark.parametrize("zone, when", [
    ("CST-8", "2024-03-05 14:07:09.250"),
    ("Europe/Berlin", "2024-07-05 14:07:09.250"),   # summer time
])
def test_files_complete_before_their_event_are_paired(local_stack, zone, when):
    term = generated_terminals(1, 2)[0]
    point = term.points[1]
    stack = local_stack(terminals=[term], velmora_env={"TZ": zone})
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    res = sim.wave_event(term.sim_mac, cpu=point.cpu, time=when, push="wave")
    base = res["files"][0].rsplit(".", 1)[0]
    wave_dir = stack.root.bin / "wave" / term.mac
    wait_for("both files downloaded", lambda: wave_dir.is_dir() and len(list(wave_dir.iterdir())) == 2, 30, stack)
    time.sleep(2)
    assert web.requests("fileupload") == [] and web.requests("event") == []
    sim.push(term.sim_mac, event={"cpu": point.cpu, "time": when, "code": 1, "items": EVENT_ITEMS})
    wait_for("the report with the wave path",
             lambda: any(r["json"]["wavePath"] == base for r in reports_by_event(web)[when]), 30, stack)
    got = reports_by_event(web)[when]
    assert [r["json"]["wavePath"] for r in got] == ["", base]
    assert got[1]["json"]["CpuNo"] == point.cpu
    assert len(delivered(web, "fileupload")) == 2
    wait_for("local copies removed", lambda: wave_dir_empty(stack, term), 10, stack)


@pytest.mark.parametrize("what, base, shown", [
    ("no point number", "20240305_140709_1", "20240305_140709_1"),
    ("GBK name", "PQ2_录波".encode("gbk").decode("latin-1"), "PQ2_录波"),
])
def test_unusual_waveform_names_are_uploaded_and_paired(local_stack, what, base, shown):
    term = generated_terminals(1, 2)[0]
    point = term.points[1]
    stack = local_stack(terminals=[term])
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    when = "2024-03-05 14:07:09.250"
    res = sim.wave_event(term.sim_mac, cpu=point.cpu, time=when, base=base, items=EVENT_ITEMS)
    wait_for("the report with the wave path",
             lambda: any(r["json"]["wavePath"] == shown for r in reports_by_event(web)[when]), 40, stack)
    got = reports_by_event(web)[when]
    assert got[-1]["json"]["CpuNo"] == point.cpu, (what, got[-1]["json"])
    ups = delivered(web, "fileupload")
    exts = [name.rsplit(".", 1)[1] for name in res["files"]]
    assert sorted(upload_path(r) for r in ups) == sorted(
        f"comtrade/wave/{term.mac}/{shown}.{e}" for e in exts), what
    served = sim.files(term.sim_mac)
    for r in ups:
        name = upload_path(r).rsplit("/", 1)[1]
        raw = name.encode("gbk").decode("latin-1")
        data = base64.b64decode({p["name"]: p for p in r["parts"]}["file"]["base64"])
        assert len(data) == served.get(raw, served.get(name)), name
    wait_for("nothing left in bin/wave", lambda: wave_dir_empty(stack, term), 10, stack)


@pytest.fixture
def small_dat(tmp_path):
    """A 256 KiB filesystem to mount as the installation's dat directory."""
    mounted = []

    def mount(path):
        path.mkdir(parents=True, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(path)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"no small filesystem on this machine: {r.stderr.strip()}")
        mounted.append(path)

    yield mount
    for path in mounted:
        subprocess.run(["umount", "-l", str(path)], capture_output=True)


def test_a_full_disk_leaves_no_garbage_and_every_event_is_posted_once_space_returns(local_stack, small_dat):
    if os.geteuid() != 0:
        pytest.skip("mounting a small filesystem needs root")
    term = generated_terminals(1, 1)[0]
    stack = local_stack(terminals=[term])
    dat = stack.root.path / "dat"
    small_dat(dat)
    filler = dat / "filler"
    try:
        with open(filler, "wb") as f:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
    except OSError:
        pass  # full
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web, sim = stack.websim, stack.devsim
    web.fail("event", "close")
    times = [event_time(i) for i in range(3)]
    for when in times:
        sim.push(term.sim_mac, event={"cpu": term.points[0].cpu, "time": when, "code": 1, "items": EVENT_ITEMS})
    # The refused writes said in a line (then counted, a line per 10 s at most).
    wait_for("an ERROR line", lambda: "not written to the offline cache (" in stack.velmora.errors(), 60, stack)
    cache = dat / "qvvr"
    assert not cache.exists() or list(cache.iterdir()) == [], list(cache.iterdir())
    filler.unlink()
    web.heal("event")
    wait_for("every event posted", lambda: all(reports_by_event(web)[w] for w in times), 60, stack, interval=1)
    time.sleep(35)  # one more resend pass: nothing posted twice
    got = reports_by_event(web)
    assert {w: len(got[w]) for w in times} == {w: 1 for w in times}
    for when in times:
        assert got[when][0]["json"]["devId"] == term.id
    assert list(cache.iterdir()) == [] if cache.exists() else True
