#!/usr/bin/python3
"""Soak run: one velmora with many simulated terminals against the local
broker for a long time, watching its resident memory.

    VELMORA_NAMESRV=127.0.0.1:9876 VELMORA_BUILD=build python3 tools/soak.py \\
        [--minutes 30] [--terminals 300] [--points 4] [--sample 30]

Starts websim, devsim and velmora as the process tests do (tests/process/
stack.py), samples velmora's resident set size, open descriptors and send
count every --sample seconds. The resident size swings with every 20 s
statistics round (a burst of messages queued, then sent), so single samples
are not compared: at the end the highest and the median resident size of the
five minutes after the warm-up (links, loggers, first rounds) are compared
with those of the last five minutes. Exit status 0 when the highest grew by
less than 5 % and every terminal stayed logged in; 1 otherwise. Not run by
the test command: it takes half an hour.
"""

import argparse
import os
import re
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "process"))

from stack import NAMESRV_ENV, Stack, generated_terminals  # noqa: E402

WARM_UP_S = 300
MAX_GROWTH = 0.05


def status_kb(pid, field):
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+) kB", text, re.M).group(1))


def samples_sent(stack):
    out = stack.velmora.output()
    return (f"{out.count('消息发送成功')} messages, {out.count('send failed (attempt')} failed attempts, "
            f"{out.count('send queue full')} queue-full lines")


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--namesrv", default=os.environ.get(NAMESRV_ENV, ""))
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--terminals", type=int, default=300)
    ap.add_argument("--points", type=int, default=4)
    ap.add_argument("--sample", type=float, default=10)
    ap.add_argument("--workdir", default="")
    args = ap.parse_args()
    if not args.namesrv:
        ap.error(f"no name server: give --namesrv or set {NAMESRV_ENV}")

    signal.signal(signal.SIGTERM, _interrupt)   # stop the stack on TERM as on Ctrl-C
    workdir = args.workdir or tempfile.mkdtemp(prefix="velmora-soak.")
    terminals = generated_terminals(args.terminals, args.points)
    stack = Stack(workdir, args.namesrv, terminals=terminals)
    samples = []
    ok = False
    try:
        stack.start()
        if not stack.wait_logged_in(180):
            print("not every terminal logged in within 180 s", flush=True)
            return 1
        pid = stack.velmora.daemon_pid()
        start = time.monotonic()
        end = start + args.minutes * 60
        print(f"=== {args.terminals} terminals x {args.points} points, pid {pid}, root {workdir}", flush=True)
        while True:
            now = time.monotonic()
            rss = status_kb(pid, "VmRSS")
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            sent = stack.velmora.output().count("消息发送成功")
            logged = len(stack.logged_in())
            samples.append((now - start, rss))
            print(f"t={now - start:6.0f} s  rss={rss / 1024:7.1f} MiB  fds={fds}  sent={sent}  "
                  f"logged_in={logged}", flush=True)
            if now >= end:
                break
            time.sleep(min(args.sample, max(0.0, end - now)))
        window = WARM_UP_S
        first = [rss for t, rss in samples if WARM_UP_S <= t < WARM_UP_S + window]
        last = [rss for t, rss in samples if t >= samples[-1][0] - window]
        if not first or samples[-1][0] < WARM_UP_S + window:
            first = first or [samples[0][1]]
        growth_max = (max(last) - max(first)) / max(first)
        growth_median = (statistics.median(last) - statistics.median(first)) / statistics.median(first)
        all_in = len(stack.logged_in()) == len(terminals)
        ok = growth_max < MAX_GROWTH and all_in
        print(f"=== resident in minutes 5-10: highest {max(first) / 1024:.1f} MiB, median "
              f"{statistics.median(first) / 1024:.1f} MiB; in the last 5 minutes: highest {max(last) / 1024:.1f} MiB, "
              f"median {statistics.median(last) / 1024:.1f} MiB; growth of the highest {growth_max * 100:+.2f} %, "
              f"of the median {growth_median * 100:+.2f} % (limit {MAX_GROWTH * 100:.0f} %); peak "
              f"{status_kb(pid, 'VmHWM') / 1024:.1f} MiB; sent {samples_sent(stack)}; all logged in: {all_in}; "
              f"{'PASS' if ok else 'FAIL'}", flush=True)
    except KeyboardInterrupt:
        print("=== interrupted", flush=True)
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        stack.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
