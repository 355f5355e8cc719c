"""A waveform file block that arrives damaged, or as another block, is asked
for again: the files of the event still reach the web service whole and
byte for byte as the terminal holds them.

The device gateway simulator damages the frame check of one block and
answers one request with the wrong block, once each. Needs the local broker
(VELMORA_NAMESRV), as scripts/test.sh provides; about 20 s.
"""

import base64

from stack import local_stack, namesrv  # noqa: F401  (fixtures)
from stack import wait_for

LOGIN_TIMEOUT = 60
CHAIN_TIMEOUT = 60
EVENT_TIME = "2024-03-05 14:07:09.250"


def test_a_damaged_or_wrong_block_is_asked_again_and_the_file_is_byte_exact(local_stack):
    stack = local_stack()
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    term = stack.terminals[0]
    web, sim = stack.websim, stack.devsim

    sim.set_values(term.sim_mac, block_size=200)
    sim.fault("bad_checksum", mac=term.sim_mac, on=[0x07], block=2, count=1)
    sim.fault("wrong_packet", mac=term.sim_mac, on=[0x07], block=3, count=1)
    res = sim.wave_event(term.sim_mac, cpu=term.points[0].cpu, time=EVENT_TIME, kind=3, upper=True, code=1)
    files = res["files"]

    uploads = wait_for("three uploads", lambda: (lambda u: u if len(u) >= 3 else None)(
        web.requests("fileupload")), CHAIN_TIMEOUT, stack)
    assert len(uploads) == 3, uploads
    for rec, name in zip(uploads, files):
        parts = {p["name"]: p for p in rec["parts"]}
        assert base64.b64decode(parts["file"]["base64"]) == sim.file_data(term.sim_mac, name), name
    reports = wait_for("the report with the wave path", lambda: [
        r for r in web.requests("event") if r["json"].get("wavePath")], CHAIN_TIMEOUT, stack)
    assert reports[0]["json"]["wavePath"] == files[0].rsplit(".", 1)[0]

    # The damaged block 2 and the block 3 answered wrongly were each asked
    # for twice (in whichever file they fell first), every other block once.
    asked = {}
    for f in sim.received(term.sim_mac):
        if f["code"] == 0x07 and "fields" in f:
            key = (f["fields"]["name"], f["fields"]["block"])
            asked[key] = asked.get(key, 0) + 1
    twice = sorted(block for (_, block), n in asked.items() if n == 2)
    assert twice == [2, 3], asked
    assert all(n in (1, 2) for n in asked.values()), asked
    err = stack.velmora.errors() + stack.velmora.output()
    assert "file block 2 refused: bad frame check" in err
    assert "refused: the request asks for block 3" in err
    assert "file download abandoned" not in err
    assert sim.violations() == []
