#!/usr/bin/python3
"""Whole-program load runs of velmora against the local broker and the
device and web simulators. A measuring tool, not a test: CI does not run it.

    perf_front.py compare --build DIR [--build DIR2 ...] [--instances 3]
                  [--terminals 300] [--points 4] [--minutes 10]
                  [--new-record-time]
        Runs `instances` velmoras of every build side by side, at the same
        time, each with its own simulators and topics, all serving the same
        number of terminals. Every 20 s it reads each process's CPU time
        (user + system, from /proc: the machine may be shared, so wall time
        says little), and every second its resident memory (it swings with
        each statistics round, whose messages wait for the producer's pace).
        Prints per process the CPU per 20 s statistics cycle (min/median/max
        over the cycles after the first minute), the share of one core over
        the run, the peak resident size (VmHWM) at minute 5 and at the end,
        and each minute's highest and lowest sample, and the receive path:
        frames decoded (the console's "Active connections:" lines, one per
        frame) per CPU-second of the device loop thread and the decoder
        thread (found once after the logins by their stacks, with gdb);
        then per build the min/median/max over its processes.
        --new-record-time: the worst case, every statistics-time query of
        every terminal answers a record time one minute later than the one
        before, so every round brings a new record of every point.

    perf_front.py scale --build DIR [--processes 10] [--terminals 300]
                  [--points 4] [--minutes 6]
        One ledger of processes x terminals terminals; process i (1..P) is
        started with "-s i_P" and serves the terminals of ledger process
        number i, each process with its own device simulator, all publishing
        to one statistics topic. At the end it reads the topic and checks
        that every statistics record the simulators served (all four parts
        asked for at least 60 s before the end) reached the topic exactly
        once; prints the total CPU and memory of the processes.

Needs the local broker: --namesrv or VELMORA_NAMESRV. Everything listens on
127.0.0.1. Each velmora writes its console to a file in the work directory
(--workdir, default a new temporary directory), a few MB per minute.
"""

import argparse
import json
import os
import re
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import uuid
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "process"))
sys.path.insert(0, str(HERE))

import broker_tools  # noqa: E402
from conftest import InstallRoot, ProgramRun  # noqa: E402
from devsim_client import DevSim  # noqa: E402
from stack import MODELS, Point, Terminal, front_cfg, ledger_reply, local_epoch, topic_names  # noqa: E402
from websim_client import WebSim  # noqa: E402

CYCLE_S = 20
TICK = os.sysconf("SC_CLK_TCK")


def make_terminals(count, points, first=0):
    out = []
    for n in range(first, first + count):
        line = tuple(Point(c, 10000.0 * (1 + (n + c) % 3), 100, 600, 5, pttype=(n + c) % 2)
                     for c in range(1, points + 1))
        out.append(Terminal(f"LT{n + 1:05d}", "00-B7-8D-A8-%02X-%02X" % ((n + 1) >> 8, (n + 1) & 0xFF), line))
    return out


def proc_sample(pid):
    """(cpu seconds user+system, RSS KiB, peak RSS KiB) of a live process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    rss = hwm = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return cpu, rss, hwm


FRAME_LINE = b"Active connections: "


def thread_cpu(pid, tid):
    """CPU seconds (user+system) of one thread, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICK


def receive_threads(pid):
    """(loop tid, decoder tid) of a running velmora, from its threads' stacks:
    the device loop runs uv_run, the decoder serve_received_frames (or, in an
    older build, message_processor_thread). None for one not found."""
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                             capture_output=True, text=True, timeout=120).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None, None
    loop = decoder = None
    for block in re.split(r"\n(?=Thread \d+ )", out):
        m = re.match(r"Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\)", block)
        if not m:
            continue
        if "start_client_connect" in block:
            loop = int(m.group(1))
        elif "message_processor_thread" in block:
            decoder = int(m.group(1))
    return loop, decoder


class Instance:
    def __init__(self, label, build, workdir, namesrv, websim, terms, names, args=(), new_record_time=False):
        self.label = label
        self.terms = terms
        self.names = names
        step = {"stat_time_step": 60} if new_record_time else {}
        self.devsim = DevSim(config={"terminals": [
            {"mac": t.mac, "points": [p.cpu for p in t.points], **step} for t in terms]}).start()
        self.root = InstallRoot(Path(workdir) / "root")
        self.root.write_cfg(text=front_cfg(names, namesrv, websim.url, self.devsim.port))
        self.run = ProgramRun(self.root, Path(build) / "src" / "velmora", list(args))
        self.pid = self.run.daemon_pid(timeout=30)
        self.samples = []   # (wall, cpu, rss, hwm), one per statistics cycle
        self.mem = []       # (wall, rss, hwm), one a second
        self.rx_threads = (None, None)
        self.rx = []        # (wall, loop + decoder CPU, frames decoded so far), one per cycle
        self._frames = 0
        self._read_to = 0

    def find_receive_threads(self):
        self.rx_threads = receive_threads(self.pid)

    def frames_decoded(self):
        # Reads the console from where it stopped; a line cut at the end is read next time.
        # Once detached, velmora's console is its console.out, begun anew past 8 MiB.
        moved = self.run.console_files()
        path = moved[0] if moved else self.run.stdout_path
        with open(path, "rb") as f:
            if f.seek(0, 2) < self._read_to:
                self._read_to = 0
            f.seek(self._read_to)
            chunk = f.read()
        end = chunk.rfind(b"\n") + 1
        self._frames += chunk.count(FRAME_LINE, 0, end)
        self._read_to += end
        return self._frames

    def sample_receive_path(self, wall):
        if None in self.rx_threads:
            return
        cpus = [thread_cpu(self.pid, t) for t in self.rx_threads]
        if None not in cpus:
            self.rx.append((wall, sum(cpus), self.frames_decoded()))

    def sample(self, wall):
        try:
            self.samples.append((wall,) + proc_sample(self.pid))
        except OSError:
            pass
        self.sample_receive_path(wall)

    def sample_memory(self, wall):
        try:
            _, rss, hwm = proc_sample(self.pid)
            self.mem.append((wall, rss, hwm))
        except OSError:
            pass

    def logged_in(self):
        return len(self.devsim.status()["logged_in"])

    def stop(self):
        self.run.stop()
        self.devsim.stop()


def mmm(values, fmt="%.3f"):
    if not values:
        return "-"
    return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def summarise(inst, warmup_s):
    s = inst.samples
    if len(s) < 3:
        return None
    t0 = s[0][0]
    after = [x for x in s if x[0] - t0 >= warmup_s]
    cycles = [b[1] - a[1] for a, b in zip(after, after[1:])]
    span_wall = after[-1][0] - after[0][0] if len(after) > 1 else 0
    span_cpu = after[-1][1] - after[0][1] if len(after) > 1 else 0
    at5 = next((x for x in s if x[0] - t0 >= 300), None)
    # Resident memory swings within a round (a statistics round's messages
    # wait in the send queue until the producer has sent them, one per
    # 10 ms), so a sample every 20 s says little: memory is sampled every
    # second, and growth is judged on the peak (VmHWM) at minute 5 against
    # the end, and on each minute's lowest and highest sample.
    peaks, floors = {}, {}
    for w, rss, _ in inst.mem:
        m = int((w - t0) // 60)
        peaks[m] = max(peaks.get(m, 0), rss)
        floors[m] = min(floors.get(m, rss), rss)
    minutes = sorted(peaks)[:-1] if len(peaks) > 1 else []   # the last minute is not whole
    full = [peaks[m] for m in minutes]
    low = [floors[m] for m in minutes]
    peak5 = max(full[5:8]) if len(full) > 7 else None        # the highest of minutes 5-7
    last = max(full[-3:]) if len(full) > 7 else None         # against the highest of the last three
    hwm5 = next((x[2] for x in inst.mem if x[0] - t0 >= 300), None)
    rx = [x for x in inst.rx if x[0] - t0 >= warmup_s]
    rx_cpu = rx[-1][1] - rx[0][1] if len(rx) > 1 else 0
    rx_frames = rx[-1][2] - rx[0][2] if len(rx) > 1 else 0
    return {
        "receive_threads": list(inst.rx_threads),
        "receive_cpu_s": rx_cpu,
        "receive_frames": rx_frames,
        "receive_rate": rx_frames / rx_cpu if rx_cpu > 0 else None,
        "samples": [[round(x[0] - t0, 1), x[1], x[2], x[3]] for x in s],
        "minute_peaks_kib": full,
        "minute_floors_kib": low,
        "peak_growth_after_5min": (last - peak5) / peak5 if peak5 else None,
        "floor_growth_after_5min": (low[-1] - low[5]) / low[5] if len(low) > 5 else None,
        "hwm_5min_kib": hwm5,
        "hwm_growth_after_5min": (inst.mem[-1][2] - hwm5) / hwm5 if hwm5 else None,
        "label": inst.label,
        "cycles": len(cycles),
        "cpu_per_cycle": cycles,
        "cpu_per_cycle_mean": span_cpu / (span_wall / CYCLE_S) if span_wall else 0,
        "core_share": span_cpu / span_wall if span_wall else 0,
        "rss_5min_kib": at5[2] if at5 else None,
        "rss_end_kib": s[-1][2],
        "peak_kib": s[-1][3],
        "growth_after_5min": (s[-1][2] - at5[2]) / at5[2] if at5 else None,
    }


def wait_logged_in(instances, want, timeout=180):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        counts = [i.logged_in() for i in instances]
        if all(c >= want for c in counts):
            return True
        time.sleep(2)
    print("logged in:", [i.logged_in() for i in instances], flush=True)
    return False


def sample_loop(instances, minutes):
    start = time.monotonic()
    end = start + minutes * 60
    nxt = start
    while True:
        now = time.monotonic()
        for i in instances:
            i.sample_memory(now)
        if now >= nxt:
            for i in instances:
                i.sample(now)
            nxt += CYCLE_S
            if now >= end:
                break
            done = (now - start) / 60
            line = "  ".join(f"{i.label}: cpu {i.samples[-1][1]:.1f}s rss {i.samples[-1][2] // 1024}MiB"
                             for i in instances if i.samples)
            print(f"[{done:5.1f} min] {line}", flush=True)
        time.sleep(max(0.0, min(1.0, nxt - time.monotonic())))


def compare(args, namesrv, workdir):
    terms = make_terminals(args.terminals, args.points)
    ledger = Path(workdir) / "ledger.json"
    ledger.write_text(json.dumps(ledger_reply(terms)), encoding="utf-8")
    websim = WebSim(ledger=str(ledger), models=str(MODELS))
    instances = []
    try:
        for b, build in enumerate(args.build):
            for k in range(args.instances):
                label = f"b{b + 1}.{k + 1}"
                tag = uuid.uuid4().hex[:10]
                instances.append(Instance(label, build, Path(workdir) / label, namesrv, websim, terms,
                                          topic_names(tag), new_record_time=args.new_record_time))
        print("builds:", {f"b{b + 1}": str(p) for b, p in enumerate(args.build)}, flush=True)
        print("pids:", {i.label: i.pid for i in instances}, flush=True)
        if not wait_logged_in(instances, args.terminals):
            print("not every terminal logged in; measuring anyway", flush=True)
        for i in instances:
            i.find_receive_threads()
        print("loop, decoder threads:", {i.label: i.rx_threads for i in instances}, flush=True)
        sample_loop(instances, args.minutes)
        report = [summarise(i, args.warmup) for i in instances]
    finally:
        for i in instances:
            i.stop()
        websim.stop()
    print_compare(args, report)
    (Path(workdir) / "report.json").write_text(json.dumps(report, indent=1))


def print_compare(args, report):
    case = "every query a new record time" if args.new_record_time else "field"
    print(f"\n{args.terminals} terminals x {args.points} points ({case}), {args.minutes} min; CPU time of each process "
          f"(user+system) per {CYCLE_S} s statistics cycle after the first {args.warmup:.0f} s")
    for r in report:
        if r is None:
            continue
        g = r["hwm_growth_after_5min"]
        print(f"  {r['label']}: cpu/cycle mean {r['cpu_per_cycle_mean']:.3f} s (min/median/max "
              f"{mmm(r['cpu_per_cycle'])}), {100 * r['core_share']:.2f} % of one core; "
              f"peak {r['peak_kib'] / 1024:.1f} MiB (at 5 min {(r['hwm_5min_kib'] or 0) / 1024:.1f} MiB"
              f"{'' if g is None else f', growth since {100 * g:+.1f} %'}); per minute highest "
              f"{[round(k / 1024) for k in r['minute_peaks_kib']]} MiB, lowest "
              f"{[round(k / 1024) for k in r['minute_floors_kib']]} MiB")
        if r["receive_rate"]:
            print(f"    receive path: {r['receive_frames']} frames in {r['receive_cpu_s']:.2f} CPU-s of the loop "
                  f"and decoder threads, {r['receive_rate'] / 1000:.1f} k frames per CPU-second")

    def col(rs, key):
        return mmm([100 * r[key] for r in rs if r[key] is not None], '%+.1f')

    for b in range(len(args.build)):
        rs = [r for r in report if r and r["label"].startswith(f"b{b + 1}.")]
        print(f"  build b{b + 1} over {len(rs)} processes (min/median/max): cpu/cycle "
              f"{mmm([r['cpu_per_cycle_mean'] for r in rs])} s, core share "
              f"{mmm([100 * r['core_share'] for r in rs], '%.2f')} %, peak "
              f"{mmm([r['peak_kib'] / 1024 for r in rs], '%.1f')} MiB; growth after minute 5: "
              f"peak (VmHWM) {col(rs, 'hwm_growth_after_5min')} %, "
              f"highest sample (minutes 5-7 against the last three) {col(rs, 'peak_growth_after_5min')} %, "
              f"lowest sample (minute 5 against the last) {col(rs, 'floor_growth_after_5min')} %; "
              f"receive path {mmm([r['receive_rate'] / 1000 for r in rs if r['receive_rate']], '%.1f')} "
              f"k frames per CPU-second")


def served_records(devsim, horizon):
    """(key, cpu, local epoch) of every record whose four parts were asked
    for before `horizon` (time.time())."""
    parts = {}
    for mac, frames in devsim.received().items():
        for f in frames:
            if f.get("code") != 0x8A or f["t"] > horizon:
                continue
            raw = bytes.fromhex(f["hex"].replace(" ", ""))
            cpu, part = struct.unpack_from(">HH", raw, 12)
            when = struct.unpack_from(">6H", raw, 16)
            parts.setdefault((mac.replace(":", ""), cpu, local_epoch(when + (0,))), set()).add(part)
    return {k for k, p in parts.items() if p >= {0, 1, 2, 3}}


_ID = re.compile(r'"id":"([^"]*)"')
_CPU = re.compile(r'"clDid":(-?\d+)')
_TIME = re.compile(r'"dataTimeSec":(-?\d+)')


def read_records(namesrv, topic, timeout=1200):
    """(terminal key, point, record time) -> count, of every statistics
    message on the topic. Read line by line from the broker's admin tool:
    the bodies together are far too large to hold."""
    log_root = Path(os.environ.get("VELMORA_BROKER_STATE", "/tmp/velmora-broker")) / "logs" / "client"
    log_root.mkdir(parents=True, exist_ok=True)
    cmd = ["java", "-Xmx512m", "-XX:+UseSerialGC", "-Dfile.encoding=UTF-8", "-Dstdout.encoding=UTF-8",
           "-Dsun.stdout.encoding=UTF-8", f"-Drocketmq.client.logRoot={log_root}",
           f"-Drmq.logback.configurationFile={ROOT / 'tools' / 'java' / 'client-logback.xml'}",
           "-cp", broker_tools.classpath(), broker_tools.ADMIN_MAIN, "printMsg", "-n", namesrv, "-t", topic,
           "-c", "UTF-8"]
    counts = Counter()
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=log_root,
                          env={**os.environ, "LANG": "C.UTF-8"}) as proc:
        deadline = time.monotonic() + timeout
        for raw in proc.stdout:
            if not raw.startswith(b"MSGID: "):
                continue
            line = raw.decode("utf-8", "replace")
            body = line.rpartition(" BODY: ")[2]
            i, c, t = _ID.search(body), _CPU.search(body), _TIME.search(body)
            if i and c and t:
                counts[(i.group(1), int(c.group(1)), int(t.group(1)))] += 1
            if time.monotonic() > deadline:
                proc.kill()
                break
    return counts


def scale(args, namesrv, workdir):
    P = args.processes
    terms = make_terminals(args.terminals * P, args.points)
    reply = ledger_reply(terms)
    for n, item in enumerate(reply["data"]):
        item["node"] = str(n // args.terminals + 1)
    ledger = Path(workdir) / "ledger.json"
    ledger.write_text(json.dumps(reply), encoding="utf-8")
    websim = WebSim(ledger=str(ledger), models=str(MODELS))
    names = topic_names(uuid.uuid4().hex[:10])
    instances = []
    try:
        for i in range(1, P + 1):
            mine = terms[(i - 1) * args.terminals:i * args.terminals]
            instances.append(Instance(f"p{i}", args.build[0], Path(workdir) / f"p{i}", namesrv, websim, mine,
                                      names, args=("-s", f"{i}_{P}")))
        print("pids:", {i.label: i.pid for i in instances}, flush=True)
        if not wait_logged_in(instances, args.terminals):
            print("not every terminal logged in; measuring anyway", flush=True)
        for i in instances:
            i.find_receive_threads()
        print("loop, decoder threads:", {i.label: i.rx_threads for i in instances}, flush=True)
        sample_loop(instances, args.minutes)
        horizon = time.time() - 60
        served = set()
        for i in instances:
            served |= served_records(i.devsim, horizon)
        time.sleep(5)
        report = [summarise(i, args.warmup) for i in instances]
    finally:
        for i in instances:
            i.stop()
        websim.stop()
    published = read_records(namesrv, names["Queue"]["HisTopic"])
    missing = [r for r in served if published[r] == 0]
    twice = [r for r in served if published[r] > 1]
    dup_all = sum(1 for c in published.values() if c > 1)
    total_cpu = sum(r["core_share"] for r in report if r)
    print(f"\n{P} processes x {args.terminals} terminals x {args.points} points, {args.minutes} min")
    print(f"  records served by the simulators (all parts asked >= 60 s before the end): {len(served)}; "
          f"on the topic: {len(missing) == 0 and 'all' or len(served) - len(missing)}, missing {len(missing)}, "
          f"more than once {len(twice)}; messages on the topic {sum(published.values())}, "
          f"distinct records {len(published)}, records published more than once {dup_all}")
    print(f"  total CPU of the {P} processes: {100 * total_cpu:.1f} % of one core "
          f"(per process min/median/max {mmm([100 * r['core_share'] for r in report if r], '%.2f')} %)")
    print(f"  total RSS at the end {sum(r['rss_end_kib'] for r in report if r) / 1024:.0f} MiB, "
          f"per process peak min/median/max {mmm([r['peak_kib'] / 1024 for r in report if r], '%.1f')} MiB")
    (Path(workdir) / "report.json").write_text(json.dumps(
        {"processes": report, "served": len(served), "missing": missing[:50], "twice": twice[:50]}, indent=1))
    return 0 if not missing and not twice else 1


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=("compare", "scale"))
    ap.add_argument("--build", action="append", required=True, help="a build directory (…/build)")
    ap.add_argument("--namesrv", default=os.environ.get("VELMORA_NAMESRV", ""))
    ap.add_argument("--instances", type=int, default=3)
    ap.add_argument("--processes", type=int, default=10)
    ap.add_argument("--terminals", type=int, default=300)
    ap.add_argument("--points", type=int, default=4)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=60, help="seconds left out of the cycle figures")
    ap.add_argument("--new-record-time", action="store_true",
                    help="compare: every statistics-time query answers a new record time (the worst case)")
    ap.add_argument("--workdir", default="")
    args = ap.parse_args(argv)
    if not args.namesrv:
        ap.error("no name server: --namesrv or VELMORA_NAMESRV")
    if Path("/StationApp/bin").exists():
        ap.error("/StationApp/bin exists: velmora would move into that installation")
    workdir = args.workdir or tempfile.mkdtemp(prefix="velmora-perf.")
    Path(workdir).mkdir(parents=True, exist_ok=True)
    print("work directory", workdir, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    if args.mode == "compare":
        compare(args, args.namesrv, workdir)
        return 0
    return scale(args, args.namesrv, workdir)


if __name__ == "__main__":
    sys.exit(main())
