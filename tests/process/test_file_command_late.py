"""A platform file command whose download and upload end after the command
was answered by its time-out (30 s, 400), and a second file command for the
same terminal sent once that answer is out: each command gets one answer,
its own; the first file's late result (its upload refused) is logged, not
sent.

Needs the local broker (VELMORA_NAMESRV); about a minute.
"""

import json
import time

import broker_tools
from stack import namesrv, record  # noqa: F401  (fixture)
from test_mq_commands import ST01, command_stack  # noqa: F401  (fixture)


def test_a_late_file_result_answers_only_its_own_command(command_stack):
    cs = command_stack(terminals=(ST01,))
    assert cs.stack.wait_logged_in(60), cs.stack.diagnostics()
    sim = cs.stack.devsim
    sim.set_values(ST01.mac, block_size=4, files={"rec/late.cfg": "late file!", "rec/second.cfg": "second"})
    # The first file's three blocks each come 12 s late: its last block,
    # and so its upload, after the command's 30 s.
    sim.fault("delay", mac=ST01.mac, on=[0x07], ms=12000, count=3)
    # and its upload is refused: a result the second command must not get.
    cs.stack.websim.fail("fileupload", "status", status=500, count=1)

    def command(guid, name):
        return {"guid": guid, "FrontIP": "127.0.0.1", "Node": 0, "Dev_id": ST01.id,
                "Detail": {"Type": 8498, "Msg": {"Name": name}}}

    began = time.monotonic()
    cs.send_cloud(command("cl-late", "rec/late.cfg"))
    cs.wait_for(lambda r: r.get("guid") == "cl-late", "to the first file command (its time-out)", timeout=90)
    timed_out = time.monotonic() - began
    cs.send_cloud(command("cl-second", "rec/second.cfg"))
    cs.wait_for(lambda r: r.get("guid") == "cl-second", "to the second file command", timeout=90)
    late_line = "after its command cl-late was answered by its time-out: result 400 not sent"
    deadline = time.monotonic() + 30
    while late_line not in cs.velmora.errors() and time.monotonic() < deadline:
        time.sleep(1)
    time.sleep(3)  # a stray second answer would be in by now

    answers = {}
    for m in broker_tools.read(cs.namesrv, cs.reply_topic):
        body = json.loads(m.body)
        if body.get("guid") in ("cl-late", "cl-second"):
            answers.setdefault(body["guid"], []).append(body["Detail"]["Code"])
    assert answers == {"cl-late": [400], "cl-second": [200]}, answers
    assert late_line in cs.velmora.errors(), cs.velmora.errors()[-3000:]
    uploads = [r for r in cs.stack.websim.requests("fileupload")]
    assert len(uploads) == 2, uploads
    record(f"file command answered by its time-out after {timed_out:.0f} s, its file uploaded late: "
           f"answers {answers}, the late result logged, not sent")
