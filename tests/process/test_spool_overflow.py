"""The send queue overflows to the spool on disk, and the spool survives
restarts and damage.

- A full queue (SendQueueLimitMiB = 1) while the broker is away for three
  statistics rounds moves its oldest messages to the spool; once the broker
  is back, with no restart, every record reaches the topic.
- The same with SIGTERM while the broker is away, then a restart with
  statistics flowing: every record from before and after the stop.
- Both bounds at 1 MiB and a long outage: the records missing from the
  topic are exactly the messages the process said it dropped.
- A spool directory with damage (a file cut mid-record, a directory named
  like a file, a done-list with stray bytes, zero bytes): the start goes
  on, each file is named, every intact message is sent.

Each outage case starts a broker of its own (as test_broker_outage does).
"""

import re
import struct
import time
import uuid
import zlib

import pytest

from stack import generated_terminals, parse_data_message, record, served_stat_records, wait_for
from stack import local_stack  # noqa: F401  (fixture)
from test_broker_outage import broker_sh, broker_state, namesrv, stop_broker, topic_records  # noqa: F401
from test_orderly_stop import LOGIN_TIMEOUT, pid_file, restart, sigterm_and_wait

pytestmark = pytest.mark.outage

ROUND_S = 60          # each point has a new statistics record a minute
HEARTBEAT_S = 30      # the process's heartbeat period
SPOOL = ("dat", "send_spool", "velmoraproc-0")


def with_limits(queue_mib, spool_mib=None):
    """A root_setup that puts the two bounds into front.cfg's [RocketMq]."""
    def setup(root):
        lines = [f"SendQueueLimitMiB = {queue_mib}"]
        if spool_mib is not None:
            lines.append(f"SendSpoolLimitMiB = {spool_mib}")
        text = root.cfg_path.read_text(encoding="utf-8")
        root.cfg_path.write_text(text.replace("[RocketMq]\n", "[RocketMq]\n" + "\n".join(lines) + "\n", 1),
                                 encoding="utf-8")
    return setup


def process_log(stack):
    path = stack.root.log_dir() / "process.log"
    return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""


def everything_said(run):
    return run.output() + run.errors()


def missing_from_topic(stack, served):
    keys, _ = topic_records(stack)
    return served - set(keys)


def outage_stack(local_stack, queue_mib, spool_mib=None, terminals=100):
    stack = local_stack(terminals=generated_terminals(terminals, 4), devsim_args=("--max-records", "5000"),
                        root_setup=with_limits(queue_mib, spool_mib))
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    wait_for("statistics on the topic", lambda: topic_records(stack)[0], 120, stack, interval=3)
    return stack


def wait_rounds(stack, rounds, per_round):
    """Waits until `rounds` statistics rounds were served since now."""
    before = len(served_stat_records(stack))
    wait_for(f"{rounds} rounds served while the broker is away",
             lambda: len(served_stat_records(stack)) - before >= rounds * per_round,
             (rounds + 1) * ROUND_S + 60, stack, interval=3)


def test_a_full_queue_goes_to_disk_and_every_record_reaches_the_topic(local_stack, broker_state):
    stack = outage_stack(local_stack, queue_mib=1)
    stop_broker(broker_state)
    away = time.monotonic()
    wait_rounds(stack, 3, 400)
    # Read while the broker is still away: the console keeps one older file
    # only, and on a slow machine the chatter of the catch-up after the
    # broker's return can push the first overflow lines out of both.
    said = everything_said(stack.velmora)
    assert "went to the send spool" in said, said[-3000:]
    spool = stack.root.path.joinpath(*SPOOL)
    assert any(p.name.endswith(".msgs") for p in spool.iterdir()), sorted(p.name for p in spool.iterdir())
    broker_sh(broker_state, "restart-broker")
    back = time.monotonic()
    time.sleep(10)
    served = set(served_stat_records(stack))
    wait_for("every record served on the topic", lambda: not missing_from_topic(stack, served), 400, stack,
             interval=10)
    drained = time.monotonic() - back
    wait_for("the spool emptied", lambda: not any(p.name.endswith(".msgs") for p in spool.iterdir()), 120, stack,
             interval=2)
    record(f"SendQueueLimitMiB = 1, broker away {back - away:.0f} s (three rounds of 100 x 4): {len(served)} "
           f"records served, the overflow went to the spool, all on the topic {drained:.0f} s after the broker "
           f"came back, no restart")
    said += everything_said(stack.velmora)
    assert "dropped the" not in said, said[-3000:]


def test_a_stop_with_the_broker_away_keeps_the_overflow_and_the_queue(local_stack, broker_state):
    stack = outage_stack(local_stack, queue_mib=1)
    stop_broker(broker_state)
    wait_rounds(stack, 3, 400)
    before_stop = set(served_stat_records(stack))
    status, took = sigterm_and_wait(stack.velmora, 40)
    out = everything_said(stack.velmora)
    stopped = out[out.rfind("[stop] stopped in"):].splitlines()[0] if "[stop] stopped in" in out else ""
    assert status == 0, (status, out[-3000:])
    assert not pid_file(stack).exists()
    assert " 0 lost" in stopped, stopped

    broker_sh(broker_state, "restart-broker")
    again = restart(stack, "after-stop")
    wait_for("the spool taken in", lambda: "go before anything new" in again.output(), 60, stack)
    assert "go before anything new" in process_log(stack) or "之前暂存" in process_log(stack)
    # Statistics go on after the restart: a round of new records must arrive
    # too (the first round may serve again the records last served before).
    wait_for("a round of new records served after the restart",
             lambda: len(set(served_stat_records(stack)) - before_stop) >= 400, 4 * ROUND_S, stack, interval=3)
    served = set(served_stat_records(stack))
    began = time.monotonic()
    wait_for("every record from before and after the stop on the topic",
             lambda: not missing_from_topic(stack, served), 400, stack, interval=10)
    record(f"SendQueueLimitMiB = 1, SIGTERM with the broker away after three rounds: {len(before_stop)} records "
           f"before the stop, {len(served)} in all; stopped in {took:.1f} s ({stopped}); after the restart "
           f"all on the topic within {time.monotonic() - began:.0f} s")


def spooled_records(spool_dir, others=None):
    """The statistics records the spool on disk still holds (messages not in
    their file's done-list), read the way the process reads them. The other
    messages it holds (heartbeats) are counted in others[0], when given."""
    out = []
    for path in sorted(spool_dir.glob("spool-*.msgs")):
        raw = path.read_bytes()
        done_path = path.with_name(path.name + ".done")
        done = set()
        if done_path.exists():
            d = done_path.read_bytes()
            for at in range(0, len(d) - 7, 8):
                if zlib.crc32(d[at:at + 4]) == struct.unpack_from("<I", d, at + 4)[0]:
                    done.add(struct.unpack_from("<I", d, at)[0])
        at = len(HEADER)
        while at + 12 <= len(raw):
            crc, length = struct.unpack_from("<II", raw, at + 4)
            payload = raw[at + 12:at + 12 + length]
            if raw[at:at + 4] != MAGIC or zlib.crc32(raw[at + 8:at + 12] + payload) != crc:
                at += 1
                continue
            index, topic_len = struct.unpack_from("<II", payload)
            body = payload[8 + topic_len:].decode("utf-8", "replace")
            at += 12 + length
            if index in done:
                continue
            try:
                m = parse_data_message(body)
            except (ValueError, KeyError, IndexError, TypeError):
                if others is not None:
                    others[0] += 1
                continue
            out.append((m.id, m.cpu, m.items[0].time_sec))
    return out


def between_rounds(stack, quiet_s=2.0):
    """True once no part of a statistics record was asked for during
    `quiet_s`: every record served has reached velmora."""
    asked = [f["t"] for frames in stack.devsim.received().values() for f in frames if f.get("code") == 0x8A]
    return time.time() - max(asked, default=0.0) >= quiet_s


def test_past_both_bounds_the_missing_records_are_the_ones_said_dropped(local_stack, broker_state):
    stack = outage_stack(local_stack, queue_mib=1, spool_mib=1)
    stop_broker(broker_state)
    away = time.monotonic()
    wait_rounds(stack, 2, 400)
    # The stop comes while the broker is still away: from then on nothing
    # moves, and every record served is on the topic, in the spool on disk,
    # or among the messages the process said it dropped. Not in the midst of
    # a round: a record whose last part was asked for as the stop closed the
    # links never reached the process, and would be missing unsaid.
    wait_for("a moment between statistics rounds", lambda: between_rounds(stack), 2 * ROUND_S, stack, interval=0.5)
    heartbeats_made = int((time.monotonic() - away) / HEARTBEAT_S) + 1   # at most, while it was away
    status, _ = sigterm_and_wait(stack.velmora, 40)
    out = everything_said(stack.velmora)
    assert status == 0, out[-3000:]
    served = set(served_stat_records(stack))
    stopped = out[out.rfind("[stop] stopped in"):].splitlines()[0]
    lost = int(re.search(r", (\d+) lost,", stopped).group(1))
    warned = sum(int(n) for n in re.findall(r"dropped the (\d+) oldest data message\(s\)", out))
    at_stop = sum(int(n) for n in re.findall(r"\[stop\] (\d+) message\(s\) could not be kept", out))
    heartbeats_kept = [0]
    on_disk = spooled_records(stack.root.path.joinpath(*SPOOL), heartbeats_kept)
    broker_sh(broker_state, "restart-broker")  # to read the topic; nothing sends now
    missing = missing_from_topic(stack, served) - set(on_disk)
    record(f"both bounds 1 MiB, broker away two rounds of 100 x 4, then SIGTERM: {len(served)} records served, "
           f"{len(on_disk)} kept in the spool (and {heartbeats_kept[0]} heartbeats), {len(missing)} neither there "
           f"nor on the topic; the process said {lost} lost ({warned} in the WARN lines, {at_stop} at the stop)")
    assert missing, "the outage did not pass the bounds"
    assert len(on_disk) == len(set(on_disk)), "a record twice in the spool"
    # The heartbeats share the data messages' queue, so the count of lost
    # messages may hold some of them too; every missing record is in it.
    heartbeats_lost = lost - len(missing)
    assert 0 <= heartbeats_lost and heartbeats_lost + heartbeats_kept[0] <= heartbeats_made, \
        (lost, len(missing), heartbeats_kept[0], heartbeats_made, stopped)
    assert warned == lost, (warned, lost)
    assert "丢弃了最早的" in process_log(stack)


# ------------------------------------------------------ a damaged spool --

MAGIC = bytes([0xF5, 0x1A, 0x7E, 0xC3])
HEADER = b"velmora send spool 2\n"


def spool_record(index, topic, body):
    payload = struct.pack("<II", index, len(topic)) + topic.encode() + body.encode()
    length = struct.pack("<I", len(payload))
    return MAGIC + struct.pack("<I", zlib.crc32(length + payload)) + length + payload


def done_record(index):
    raw = struct.pack("<I", index)
    return raw + struct.pack("<I", zlib.crc32(raw))


def spool_name(number):
    return f"spool-{number:020d}.msgs"


def test_a_damaged_spool_never_stops_the_start_and_its_intact_messages_go(local_stack):
    topic = {}
    expected = set()

    def damage(root):
        spool = root.path.joinpath(*SPOOL)
        spool.mkdir(parents=True)
        t = topic["name"]

        def body(tag):
            return '{"spooled":"%s"}' % tag

        # name -> (bytes of the file, done-list or None, bodies that must go)
        cases = {
            "cut mid-record": (HEADER + spool_record(0, t, body("cut-0")) + spool_record(1, t, body("cut-1"))
                               + spool_record(2, t, body("cut-2"))[:20], None, ["cut-0", "cut-1"]),
            "done-list with stray bytes": (HEADER + b"".join(spool_record(i, t, body(f"stray-{i}")) for i in range(4)),
                                           done_record(0) + b"\x01\x02\x03", ["stray-1", "stray-2", "stray-3"]),
            "done-list of zero bytes": (HEADER + b"".join(spool_record(i, t, body(f"zero-{i}")) for i in range(2)),
                                        b"\0" * 8, ["zero-0", "zero-1"]),
            "a file of zero bytes": (b"", None, []),
        }
        for number, (name, (content, done, bodies)) in enumerate(cases.items(), start=1):
            path = spool / spool_name(number)
            path.write_bytes(content)
            if done is not None:
                path.with_name(path.name + ".done").write_bytes(done)
            expected.update(body(b) for b in bodies)
        (spool / spool_name(len(cases) + 1)).mkdir()  # a directory among the files

    def setup(root):
        topic["name"] = f"SPOOLCHK_{uuid.uuid4().hex[:10]}"
        damage(root)

    stack = local_stack(terminals=generated_terminals(1, 1), root_setup=setup)
    spool = stack.root.path.joinpath(*SPOOL)
    wait_for("the start goes on", lambda: "is running" in stack.velmora.output(), 60, stack)
    import broker_tools
    got = {}

    def all_sent():
        got["bodies"] = [m.body for m in broker_tools.read(stack.namesrv, topic["name"])]
        return expected <= set(got["bodies"])

    wait_for("every intact spooled message on the topic", all_sent, 120, stack, interval=3)
    said = everything_said(stack.velmora)
    lines = said.splitlines()
    for number, why in ((1, "damaged stretch"), (2, ".done: "), (3, ".done: "), (4, "is not a spool file"),
                        (5, "cannot be read")):
        assert any(spool_name(number) in line and why in line for line in lines), (number, why, said[-3000:])
    assert (spool / (spool_name(4) + ".bad")).exists()
    assert (spool / (spool_name(5) + ".bad")).is_dir()
    extra = [b for b in got["bodies"] if b not in expected]
    record(f"damaged spool (cut mid-record, stray and zero bytes in done-lists, an empty file, a directory): "
           f"the start went on, {len(expected)} intact messages sent, {len(extra)} others")
    assert not extra, extra
