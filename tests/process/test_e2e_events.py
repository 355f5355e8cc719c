"""End to end: a terminal reports a transient event and announces its
COMTRADE files; velmora posts the event to the web service at once (without
a wave path), downloads the files block by block through the device gateway,
pairs them with the event by the .cfg trigger time, uploads them and posts
the event again with the wave path the upload returned, then removes its
local copies.

The waits are bounded: 60 s for the logins, 60 s for the whole chain. Needs
the local broker (VELMORA_NAMESRV), as scripts/test.sh provides.
"""

import base64

from stack import local_stack, namesrv  # noqa: F401  (fixtures)
from stack import wait_for

LOGIN_TIMEOUT = 60
CHAIN_TIMEOUT = 60
EVENT_TIME = "2024-03-05 14:07:09.250"


def test_event_and_its_waveform_files_reach_the_web_service(local_stack):
    stack = local_stack()
    assert stack.wait_logged_in(LOGIN_TIMEOUT), (
        f"terminals not logged in within {LOGIN_TIMEOUT} s\n{stack.diagnostics()}")
    term = stack.terminals[0]
    point = term.points[0]
    web, sim = stack.websim, stack.devsim

    # Kind 3 in upper case: .CFG, .DAT and .HDR, served in several blocks.
    sim.set_values(term.sim_mac, block_size=200)
    res = sim.wave_event(term.sim_mac, cpu=point.cpu, time=EVENT_TIME, kind=3, upper=True,
                         items=[[25, 100], [0, 45.5], [1, 0.125], [5, 2]], code=1)
    files = res["files"]
    assert [f.rsplit(".", 1)[1] for f in files] == ["CFG", "DAT", "HDR"], res

    reports = wait_for("two event reports", lambda: (lambda r: r if len(r) >= 2 else None)(
        web.requests("event")), CHAIN_TIMEOUT, stack)
    first, second = reports[0]["json"], reports[1]["json"]
    base = files[0].rsplit(".", 1)[0]
    expected = {"CpuNo": point.cpu, "devId": term.id, "startTime": EVENT_TIME, "eventType": 1, "phase": 2,
                "duration": 0.125, "amplitude": 0.455}
    for report in (first, second):
        for key, value in expected.items():
            got = report[key]
            assert (abs(got - value) < 1e-6 if isinstance(value, float) else got == value), (key, report)
    assert first["wavePath"] == ""
    assert second["wavePath"] == base, second

    uploads = web.requests("fileupload")
    assert len(uploads) == 3, uploads
    served = sim.files(term.sim_mac)
    for rec, name in zip(uploads, files):
        parts = {p["name"]: p for p in rec["parts"]}
        assert parts["path"]["text"] == f"comtrade/wave/{term.mac}/{name}", parts["path"]
        data = base64.b64decode(parts["file"]["base64"])
        assert len(data) == served[name], (name, len(data), served[name])
    # The upload comes before the report that carries its wave path.
    assert uploads[-1]["seq"] < reports[1]["seq"]

    wave_dir = stack.root.bin / "wave" / term.mac
    wait_for("local waveform copies removed", lambda: wave_dir.is_dir() and not any(wave_dir.iterdir()),
             10, stack)
    assert sim.violations() == [], "the front sent frames the gateway refused"
    # The console's lines reach its file a moment after they are said.
    wait_for("the upload's success line",
             lambda: "[SOEFileWeb] Success: all files sent for qfile. Wavepath = " + base in stack.velmora.output(),
             10, stack)
    out = stack.velmora.output()
