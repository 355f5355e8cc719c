#!/usr/bin/python3
"""The stop with a full send queue and the broker away, timed.

    VELMORA_BUILD=build python3 tools/full_queue_stop.py \\
        [--terminals 200] [--points 10] [--queue-mib 256] [--fill-minutes 20] [--drain]

Starts a broker of its own (tools/broker.sh, a state directory in the work
directory), then websim, devsim and velmora as the process tests do (tests/
process/stack.py). Each terminal's statistics time moves a minute at every
query (one every 20 s), so every point brings three records a minute: with
the defaults about 6 000 statistics messages a minute. Once statistics reach
the topic the broker is stopped and the data lane fills up to its bound
(`SendQueueLimitMiB`); each time it passes it, its oldest quarter goes to the
spool. From the time between two of those moves (a quarter of the bound
coming in) the signal is timed to come when the lane is about 95 % full. Then SIGTERM, and the time to the exit,
the stop's line, what the stop wrote to the spool (its bytes on disk before
and after) and the spool's size after are printed.

--drain: then the simulator stops (no new statistics), the broker comes
back, velmora starts again in the same root and sends the spool (before anything new; about 100 messages a second, so
this takes minutes); once the spool is empty velmora is stopped again and
the topic read once, whole: every statistics record served before the first
stop is looked for there, and the count of those not there is compared with
the count that stop said lost.

Exit status 0 when the stop ended within the documented bound (18 s) with
status 0 and, with --drain, every record not said lost reached the topic.
Not run by the test command: filling the lane takes minutes.
"""

import argparse
import os
import re
import signal
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "process"))

import broker_tools  # noqa: E402
import stack as stack_mod  # noqa: E402
from stack import Stack, generated_terminals, parse_data_message, served_stat_records  # noqa: E402
from test_broker_outage import broker_sh, stop_broker, topic_records  # noqa: E402
from test_orderly_stop import sigterm_and_wait, stop_line  # noqa: E402

STOP_BOUND_S = 18.0
SPOOL = ("dat", "send_spool", "velmoraproc-0")


def with_stat_step(step):
    """devsim's configuration with every terminal's statistics time moving
    `step` seconds at each query."""
    plain = stack_mod.devsim_config

    def config(terminals, stat_time=None):
        cfg = plain(terminals, stat_time or "2024-03-05 14:00:00")
        for t in cfg["terminals"]:
            t["stat_time_step"] = step
        return cfg
    return config


def with_limits(queue_mib, spool_mib):
    def setup(root):
        text = root.cfg_path.read_text(encoding="utf-8")
        lines = f"SendQueueLimitMiB = {queue_mib}\nSendSpoolLimitMiB = {spool_mib}\n"
        root.cfg_path.write_text(text.replace("[RocketMq]\n", "[RocketMq]\n" + lines, 1), encoding="utf-8")
    return setup


def spool_bytes(stack):
    d = stack.root.path.joinpath(*SPOOL)
    if not d.is_dir():
        return 0, 0
    files = [p for p in d.iterdir() if p.name.endswith(".msgs")]
    return sum(p.stat().st_size for p in files), len(files)


def say(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def fill_and_stop(stack, args):
    """Waits for the lane to pass its bound twice (each time a quarter of it
    goes to the spool: its bytes pass the next multiple of a quarter), then
    signals at about 95 %; returns (stop status, seconds, spool bytes before,
    seconds since the broker stopped)."""
    began = time.monotonic()
    quarter = args.queue_mib * 2**20 // 4
    seen, at = 0, []
    deadline = began + args.fill_minutes * 60
    while time.monotonic() < deadline:
        stack.velmora.reap()
        on_disk, files = spool_bytes(stack)
        if on_disk // quarter > seen:
            seen = on_disk // quarter
            at.append(time.monotonic())
            say(f"the lane passed its bound: spool {on_disk / 2**20:.1f} MiB in {files} file(s)")
            if len(at) >= 2:
                period = at[-1] - at[-2]
                wait = 0.95 * period
                say(f"a quarter of the lane comes in every {period:.1f} s: SIGTERM in {wait:.1f} s")
                time.sleep(wait)
                before, _ = spool_bytes(stack)
                status, took = sigterm_and_wait(stack.velmora, 60)
                return status, took, before, time.monotonic() - began
        time.sleep(0.2)
    raise SystemExit(f"the lane did not pass its bound twice within {args.fill_minutes} minutes")


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--terminals", type=int, default=200)
    ap.add_argument("--points", type=int, default=10)
    ap.add_argument("--queue-mib", type=int, default=256)
    ap.add_argument("--spool-mib", type=int, default=2048)
    ap.add_argument("--fill-minutes", type=float, default=20)
    ap.add_argument("--drain", action="store_true")
    ap.add_argument("--drain-minutes", type=float, default=20)
    ap.add_argument("--workdir", default="")
    args = ap.parse_args()

    signal.signal(signal.SIGTERM, _interrupt)
    workdir = Path(args.workdir or tempfile.mkdtemp(prefix="velmora-fullstop."))
    state = workdir / "broker"
    state.mkdir(parents=True, exist_ok=True)
    stack_mod.devsim_config = with_stat_step(60)
    stack = None
    ok = False
    try:
        broker_sh(state, "start")
        namesrv = broker_sh(state, "addr", capture=True).strip()
        stack = Stack(workdir / "stack", namesrv, terminals=generated_terminals(args.terminals, args.points),
                      devsim_args=("--max-records", "100000"),
                      root_setup=with_limits(args.queue_mib, args.spool_mib))
        stack.start()
        if not stack.wait_logged_in(60 + args.terminals / 5):
            raise SystemExit("not every terminal logged in\n" + stack.diagnostics())
        say(f"{args.terminals} terminals x {args.points} points logged in; root {stack.root.path}")
        deadline = time.monotonic() + 180
        while not topic_records(stack)[0]:
            if time.monotonic() > deadline:
                raise SystemExit("no statistics on the topic within 180 s\n" + stack.diagnostics())
            time.sleep(3)
        stop_broker(state)
        say("broker stopped")
        status, took, before, filled = fill_and_stop(stack, args)
        served = set(served_stat_records(stack))
        line = stop_line(stack.velmora)
        after, files = spool_bytes(stack)
        kept = int(re.search(r" (\d+) kept in the send spool", line).group(1))
        lost = int(re.search(r", (\d+) lost,", line).group(1))
        say(f"SIGTERM after {filled:.0f} s of outage: exit status {status} after {took:.1f} s "
            f"(bound {STOP_BOUND_S:.0f} s)")
        say(f"stop line: {line}")
        say(f"the stop wrote {(after - before) / 2**20:.1f} MiB to the spool ({kept} message(s) kept, {lost} lost); "
            f"spool after: {after / 2**20:.1f} MiB in {files} file(s); {len(served)} records served before the stop")
        ok = status == 0 and took <= STOP_BOUND_S
        if args.drain:
            # No new statistics from now on: the spool can only empty while
            # less comes in than the producer sends.
            stack.devsim.stop()
            stack.devsim = None
            broker_sh(state, "restart-broker")
            stack.restart_velmora("after-stop")
            say("broker back, velmora started again")
            # The spool goes before anything new; once it is empty, velmora
            # stops, so the topic is read once, whole (reading it takes long).
            end = time.monotonic() + args.drain_minutes * 60
            began = time.monotonic()
            while spool_bytes(stack)[1] != 0 and time.monotonic() < end:
                time.sleep(5)
            left, files = spool_bytes(stack)
            say(f"{time.monotonic() - began:.0f} s after the restart: spool {left / 2**20:.1f} MiB in {files} file(s)")
            status, _ = sigterm_and_wait(stack.velmora, 60)
            say(f"velmora stopped again: {stop_line(stack.velmora)}")
            stored = broker_tools.read(namesrv, stack.stat_topic, timeout=1800)
            on_topic = set()
            for m in stored:
                d = parse_data_message(m.body)
                on_topic.add((d.id, d.cpu, d.items[0].time_sec))
            missing = served - on_topic
            say(f"{len(stored)} messages on the topic; {len(missing)} record(s) served before the first stop are "
                f"not there; that stop said {lost} lost")
            ok = ok and len(missing) == lost
        say("PASS" if ok else "FAIL")
    except KeyboardInterrupt:
        say("interrupted")
        ok = False
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if stack is not None:
            stack.stop()
        broker_sh(state, "stop")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
