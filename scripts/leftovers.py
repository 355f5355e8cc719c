#!/usr/bin/env python3
"""Finds the processes a test run left behind and ends them.

    scripts/leftovers.py MARK [--grace SECONDS]

scripts/test.sh puts VELMORA_TEST_RUN=MARK into its environment before it
starts anything; every process it starts (brokers, simulators, velmora and
its detached daemons, quarrin) inherits it, whoever its parent is by now.
Other runs on the machine carry another mark or none, so only this run's
processes are found. This script and the shells that called it are not
counted.

Waits up to --grace seconds (default 10) for the processes to end by
themselves (a broker that is being stopped, a daemon killed at teardown);
what is still alive then is listed, killed, and the exit status is 1.
"""

import argparse
import os
import signal
import sys
import time
from pathlib import Path

ENV_NAME = "VELMORA_TEST_RUN"


def ancestors():
    """This process and every process above it."""
    out = set()
    pid = os.getpid()
    while pid > 1 and pid not in out:
        out.add(pid)
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            break
        pid = int(stat[stat.rindex(")") + 2 :].split()[1])
    return out


def marked(mark):
    """{pid: command line} of live processes that carry the mark."""
    want = f"{ENV_NAME}={mark}".encode()
    skip = ancestors()
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) in skip:
            continue
        try:
            if want not in (entry / "environ").read_bytes().split(b"\0"):
                continue
            stat = (entry / "stat").read_text()
            if stat[stat.rindex(")") + 2] == "Z":
                continue
            cmd = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except (OSError, ValueError):
            continue
        found[int(entry.name)] = cmd
    return found


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mark")
    ap.add_argument("--grace", type=float, default=10.0)
    args = ap.parse_args(argv)
    if not args.mark:
        ap.error("empty mark")
    deadline = time.monotonic() + args.grace
    left = marked(args.mark)
    while left and time.monotonic() < deadline:
        time.sleep(0.2)
        left = marked(args.mark)
    if not left:
        print("=== no process of this run is left")
        return 0
    print(f"=== {len(left)} process(es) of this run still running after it ended:")
    for pid, cmd in sorted(left.items()):
        print(f"  {pid}  {cmd[:200]}")
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    print("=== killed them; the run fails")
    return 1


if __name__ == "__main__":
    sys.exit(main())
