"""The local run behind scripts/run.sh: the whole stack around the broker
named by --namesrv (web service and device gateway simulators, velmora and
any quarrin roles in one installation root), watched for --seconds.

It prints, in this order: the installation root and log directories; one
line per terminal linking its ledger id, name, ledger address (the MAC it
logs in with) and the id its messages carry; the test shell's port; each
login; each statistics message with whether its values are the ones the
simulator served (computed here from the simulator's raw record and the
point's PT/CT ratios and wiring, not by the front); one real-time command
sent through the broker and the real-time data it brings; and a summary
(terminals, messages, mismatches).
"""

import argparse
import json
import os
import re
import signal
import socket
import sys
import tempfile
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import broker_tools  # noqa: E402
from conftest import program_path  # noqa: E402
from stack import (NAMESRV_ENV, STAT_FLOATS, Stack, expected_stat_floats, first_mismatch,  # noqa: E402
                   generated_terminals, parse_data_message, raw_stat_record)

# Command kinds the run subscribes, with their tags.
COMMANDS = {"RT": "rt", "UD": "ud", "RC": "rc", "SET": "set", "LOG": "log", "CLOUD": "cloud"}
# Shell port offsets of quarrin's four roles.
ROLE_PORT_OFFSET = {"cfg_stat_data": 100, "cfg_3s_data": 200, "cfg_soe_comtrade": 300, "cfg_recallhis_data": 600}


def say(text):
    print(text, flush=True)


def free_port_base():
    """A port free on 127.0.0.1 whose role offsets are free too."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1]
        if base + 600 > 65535:
            continue
        ok = True
        for port in [base] + [base + off for off in ROLE_PORT_OFFSET.values()]:
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    ok = False
                    break
        if ok:
            return base
    raise RuntimeError("no free port range for the test shells")


def send(namesrv, topic, tag, key, body, attempts=3):
    """The admin tool gives up after 3 s; on a loaded machine try again."""
    for attempt in range(attempts):
        try:
            return broker_tools.send(namesrv, topic, tag, key, body)
        except (AssertionError, RuntimeError):
            if attempt == attempts - 1:
                raise
            time.sleep(2)


class Checker:
    """Says for each statistics message whether its values are the served ones."""

    def __init__(self, stack):
        self.stack = stack
        self.messages = 0
        self.mismatches = 0

    def line(self, stored):
        self.messages += 1
        try:
            m = parse_data_message(stored.body)
        except (ValueError, KeyError, TypeError) as e:
            self.mismatches += 1
            return f"stat  MISMATCH unreadable message {stored.msg_id}: {e}: {stored.body[:120]}"
        term = next((t for t in self.stack.terminals if t.key == m.id), None)
        point = term.point(m.cpu) if term and any(p.cpu == m.cpu for p in term.points) else None
        first = m.items[0] if m.items else None
        when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(first.time_sec)) if first else "-"
        head = f"stat  {term.id if term else m.id} point {m.cpu}  time {when}"
        if point is None:
            self.mismatches += 1
            return f"{head}  MISMATCH: no such terminal or point in the ledger"
        pt, ct = point.ratios()
        wiring = "delta" if point.pttype == 1 else "star"
        index = self.stack.terminal_index(m.id)
        problems = []
        if [i.data_attr for i in m.items] != [1, 2, 3, 4]:
            problems.append(f"parts {[i.data_attr for i in m.items]}, expected [1, 2, 3, 4]")
        for part, item in enumerate(m.items):
            t = time.localtime(item.time_sec)
            served = raw_stat_record(index, m.cpu, part, (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
                                                          t.tm_sec, 0))
            expected = expected_stat_floats(served, point)
            bad = first_mismatch(expected, item.floats)
            if bad is not None:
                got = item.floats[bad] if bad < len(item.floats) else "missing"
                want = expected[bad] if bad < len(expected) else "none"
                problems.append(f"part {part + 1} float {bad}: {got}, served {want}")
        values = ", ".join(f"{v:.6g}" for v in (first.floats[:3] if first else []))
        if problems:
            self.mismatches += 1
            return f"{head}  MISMATCH ({wiring}, PT {pt:g}, CT {ct:g}): " + "; ".join(problems[:3])
        return (f"{head}  values match what was served: {len(m.items)} parts x {STAT_FLOATS} floats "
                f"({wiring}, PT {pt:g}, CT {ct:g}; part 1 begins {values})")


def show_realtime(stack, namesrv, seen):
    """Counts the real-time data messages on the topic; the first one is shown."""
    topic = stack.names["Queue"]["RTDataTopic"]
    try:
        stored = broker_tools.read(namesrv, topic)
    except Exception:  # the topic exists only once velmora has published to it
        return
    for msg in stored:
        if msg.msg_id in seen:
            continue
        seen.add(msg.msg_id)
        if len(seen) > 1:
            continue
        try:
            m = parse_data_message(msg.body)
            term = next((t.id for t in stack.terminals if t.key == m.id), m.id)
            floats = m.items[0].floats if m.items else []
            say(f"rt    real-time data arrived: terminal {term} point {m.cpu}, {len(floats)} values, "
                f"begins [{', '.join(f'{v:.6g}' for v in floats[:3])}]; more are counted in the summary")
        except (ValueError, KeyError, TypeError, IndexError, json.JSONDecodeError) as e:
            say(f"rt    real-time message {msg.msg_id} unreadable: {e}")


def _interrupt(signum, frame):
    """SIGTERM ends a run like Ctrl-C, through the same clean-up."""
    raise KeyboardInterrupt


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--namesrv", default=os.environ.get(NAMESRV_ENV, ""))
    ap.add_argument("--seconds", type=float, default=90)
    ap.add_argument("--terminals", type=int, default=4)
    ap.add_argument("--points", type=int, default=2)
    ap.add_argument("--workdir", default="")
    ap.add_argument("--roles", default="", help="comma-separated quarrin role subdirectories to start beside velmora")
    args = ap.parse_args(argv)
    if not args.namesrv:
        ap.error(f"no name server: give --namesrv or set {NAMESRV_ENV}")
    if not program_path("velmora").exists():
        ap.error(f"{program_path('velmora')} not built (set VELMORA_BUILD)")
    if Path("/StationApp/bin").exists():
        ap.error("/StationApp/bin exists: velmora would move into that installation")
    roles = [r for r in args.roles.split(",") if r]
    if roles and not program_path("quarrin").exists():
        ap.error(f"{program_path('quarrin')} not built (set VELMORA_BUILD)")

    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGINT, _interrupt)   # also when started with SIGINT ignored
    workdir = args.workdir or tempfile.mkdtemp(prefix="velmora-run.")
    stack = Stack(workdir, args.namesrv, terminals=generated_terminals(args.terminals, args.points), roles=roles)
    inst = stack.names["inst"]
    # Command topics of their own, and the test shell on.
    for kind, tag in COMMANDS.items():
        stack.names["RocketMq"][f"ConsumerTopic{kind}"] = f"CMD{kind}"
        stack.names["RocketMq"][f"ConsumerTag{kind}"] = tag
    port = free_port_base()
    stack.names["RocketMq"]["Testflag"] = 1
    stack.names["RocketMq"]["TestPort"] = port

    root = Path(workdir) / "root"
    say(f"=== installation root {root}")
    say(f"=== velmora's logs in {root / 'velmoraproc' / 'processNo0' / 'log'} "
        "(process.log, one directory per terminal, console.out and console.err)")
    for role in roles:
        say(f"=== quarrin {role}'s logs in {root / role / 'processNo0' / 'log'}; its console in {root / (f'quarrin.{role}.stdout')}")
    for t in stack.terminals:
        say(f"terminal {t.id}  name \"{t.id} PQ monitor\"  ledger address {t.mac}  logs in as {t.sim_mac}  "
            f"messages carry id {t.key}  points {', '.join(str(p.cpu) for p in t.points)}")

    checker = Checker(stack)
    rt_seen = set()
    rt_sent = False
    logged = set()
    try:
        # The command topics exist before velmora subscribes them: a message
        # of another tag makes each one, and velmora consumes it unheard.
        with ThreadPoolExecutor(3) as pool:
            list(pool.map(lambda kind: send(args.namesrv, f"{inst}_CMD{kind}", "warmup", "", "{}"), COMMANDS))
        stack.start()
        say(f"=== web service simulator {stack.websim.base}")
        say(f"=== device simulator 127.0.0.1:{stack.devsim.port}")
        say(f"=== velmora started; statistics topic {stack.stat_topic} on {args.namesrv}; "
            f"command topics {inst}_CMD<kind>")
        say(f"=== test shell: telnet 127.0.0.1 {port} (velmora)"
            + "".join(f", {port + ROLE_PORT_OFFSET.get(r, 0)} ({r})" for r in roles))
        end = time.monotonic() + args.seconds
        roles_shown, seen, ledger_shown = set(), set(), False
        by_mac = {t.sim_mac: t for t in stack.terminals}
        while time.monotonic() < end:
            for role, run in stack.quarrins.items():
                out = run.output()
                if role not in roles_shown and "[Main] Program running in background." in out:
                    topics = re.findall(r'已订阅 Topic="([^"]+)"', out)
                    say(f"quarrin {role} running, subscribed {', '.join(topics)}")
                    roles_shown.add(role)
            if not ledger_shown:
                found = re.search(r"terminal_ledger_num: (\d+)", stack.velmora.output())
                if found:
                    say(f"ledger loaded from the web service: {found.group(1)} terminal(s)")
                    ledger_shown = True
            now_in = stack.logged_in()
            for mac in sorted(now_in - logged):
                t = by_mac.get(mac)
                say(f"login {t.id} ({mac})" if t else f"login {mac} (not in the ledger)")
            logged = now_in
            if not rt_sent and logged and "Consumer 已启动" in stack.velmora.output():
                t = next(t for t in stack.terminals if t.sim_mac in logged)
                body = {"devSeries": t.id, "line": t.points[0].cpu, "realData": True, "soeData": False, "limit": 1,
                        "guid": f"run-{uuid.uuid4().hex[:8]}"}
                send(args.namesrv, f"{inst}_CMDRT", "rt", "run",
                     json.dumps({"messageBody": json.dumps(body, separators=(",", ":"))}, separators=(",", ":")))
                say(f"rt    real-time command sent through the broker to {inst}_CMDRT: terminal {t.id} "
                    f"point {t.points[0].cpu}")
                rt_sent = True
            for msg in stack.stat_messages():
                if msg.msg_id not in seen:
                    seen.add(msg.msg_id)
                    say(checker.line(msg))
            if rt_sent:
                show_realtime(stack, args.namesrv, rt_seen)
            stack.velmora.reap()
            time.sleep(max(0.0, min(3.0, end - time.monotonic())))
        in_ledger = len(stack.terminals)
        say(f"=== summary: terminals {len(logged)} of {in_ledger} logged in; statistics messages {checker.messages}; "
            f"mismatches {checker.mismatches}; real-time messages {len(rt_seen)}")
        say(f"=== installation root {root} (kept); velmora's console in "
            f"{root / 'velmoraproc' / 'processNo0' / 'log'}/console.out")
    except KeyboardInterrupt:
        say("=== interrupted")
    finally:
        # A second Ctrl-C or TERM must not cut the clean-up short.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        say("=== stopping velmora and the simulators")
        stack.stop()
    return 1 if checker.mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
