#!/usr/bin/python3
"""Soak run: one velmora with many simulated terminals against the local
broker for a long time, watching its resident memory.

    VELMORA_NAMESRV=127.0.0.1:9876 VELMORA_BUILD=build python3 tools/soak.py \\
        [--minutes 30] [--terminals 300] [--points 4] [--sample 30]

Starts websim, devsim and velmora as the process tests do (tests/process/
stack.py), samples velmora's resident set size, open descriptors and send
count every --sample seconds, and at the end compares the resident size
after the first five minutes (the warm-up: links, loggers, first rounds)
with the last sample. Exit status 0 when it grew by less than 5 % and every
terminal stayed logged in; 1 otherwise. Not run by the test command: it
takes half an hour.
"""

import argparse
import os
import re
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--namesrv", default=os.environ.get(NAMESRV_ENV, ""))
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--terminals", type=int, default=300)
    ap.add_argument("--points", type=int, default=4)
    ap.add_argument("--sample", type=float, default=30)
    ap.add_argument("--workdir", default="")
    args = ap.parse_args()
    if not args.namesrv:
        ap.error(f"no name server: give --namesrv or set {NAMESRV_ENV}")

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
        warm = next((rss for t, rss in samples if t >= WARM_UP_S), samples[0][1])
        last = samples[-1][1]
        growth = (last - warm) / warm
        all_in = len(stack.logged_in()) == len(terminals)
        ok = growth < MAX_GROWTH and all_in
        print(f"=== resident after {WARM_UP_S // 60} min {warm / 1024:.1f} MiB, at the end {last / 1024:.1f} MiB: "
              f"{growth * 100:+.2f} % (limit {MAX_GROWTH * 100:.0f} %); peak "
              f"{status_kb(pid, 'VmHWM') / 1024:.1f} MiB; all logged in: {all_in}; "
              f"{'PASS' if ok else 'FAIL'}", flush=True)
    finally:
        stack.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
