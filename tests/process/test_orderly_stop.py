"""A stop loses nothing the platform is owed.

SIGTERM (and the platform's "delete" command) start an orderly stop: the
links close, the send queue is published while the broker takes messages,
and what it still holds goes to the send spool, which the next run sends
before anything new. The process ends within its bound, removes its pid
file and says what it sent, spooled and left in the event cache. A second
signal during the stop ends the process at once.

These run against the shared local broker (VELMORA_NAMESRV); the case with
the broker away is test_stop_broker_away.py.
"""

import collections
import os
import signal
import time
from pathlib import Path

import pytest

from conftest import ProgramRun
from qvvr_cache import cached_reports
from stack import generated_terminals, wait_for
from stack import local_stack  # noqa: F401  (fixture)
from stack import namesrv  # noqa: F401  (fixture)
from test_broker_outage import served_records, topic_records
from test_mq_commands import command_stack  # noqa: F401  (fixture)

LOGIN_TIMEOUT = 90
# The guide's bound of a stop, from the signal to the exit, the send
# spool's write included, however loaded the machine.
STOP_BOUND_S = 18


def pid_file(stack):
    return stack.root.path / "run" / "velmora-0_0.pid"


def sigterm_and_wait(run, timeout):
    """Sends SIGTERM to the daemon; returns (exit status, seconds it took)."""
    pid = run.daemon_pid()
    began = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    while time.monotonic() - began < timeout:
        run.reap()
        if pid in run.exits:
            return run.exits[pid], time.monotonic() - began
        time.sleep(0.05)
    raise AssertionError(f"velmora did not end within {timeout} s of SIGTERM\n{run.output()[-3000:]}")


def restart(stack, label):
    stack.velmora = ProgramRun(stack.root, stack.program("velmora"), stack.velmora_args, label=label)
    return stack.velmora




def stop_line(run):
    out = run.output()
    at = out.rfind("[stop] stopped in")
    return out[at:].splitlines()[0] if at >= 0 else ""


def event_reports(web):
    """startTime -> the reports the service took, in arrival order."""
    out = collections.defaultdict(list)
    for r in web.requests("event"):
        if not r.get("fault") and isinstance(r["json"], dict):
            out[r["json"]["startTime"]].append(r["json"])
    return out


def push_events(stack, term, times):
    for when in times:
        stack.devsim.push(term.sim_mac, event={"cpu": term.points[0].cpu, "time": when, "code": 1,
                                               "items": [[25, 100], [0, 45.5], [1, 0.125], [5, 2]]})


EVENT_TIMES = ["2024-03-05 14:%02d:05.100" % (10 + i) for i in range(3)]


def test_a_stop_keeps_the_event_reports_and_the_next_run_delivers_each_once(local_stack):
    term = generated_terminals(1, 1)[0]
    stack = local_stack(terminals=[term])
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    web = stack.websim
    web.fail("event", "close")
    push_events(stack, term, EVENT_TIMES)
    cache = stack.root.path / "dat" / "qvvr"
    wait_for("three reports in the offline cache", lambda: len(cached_reports(cache)) == 3, 60, stack)

    status, took = sigterm_and_wait(stack.velmora, 30)
    line = stop_line(stack.velmora)
    assert status == 0, (status, stack.diagnostics())
    assert took <= 15, (took, line)
    assert "3 event report(s) in the offline cache" in line, line
    assert not pid_file(stack).exists()

    web.heal("event")
    restart(stack, "after-stop")
    wait_for("every event delivered", lambda: all(event_reports(web)[w] for w in EVENT_TIMES), 60, stack)
    time.sleep(3)
    assert {w: len(event_reports(web)[w]) for w in EVENT_TIMES} == {w: 1 for w in EVENT_TIMES}
    print(f"SIGTERM with 3 reports cached: stopped in {took:.1f} s ({line}); each delivered once after the restart")


def test_a_second_signal_during_the_stop_ends_the_process_at_once(local_stack):
    term = generated_terminals(1, 1)[0]
    stack = local_stack(terminals=[term])
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    # A post that hangs keeps the stop waiting on the event worker.
    stack.websim.fail("event", "delay", delay=60)
    push_events(stack, term, EVENT_TIMES[:1])
    stack.velmora.wait_for('"startTime": "' + EVENT_TIMES[0] + '"', timeout=20)  # printed as it is posted
    pid = stack.velmora.daemon_pid()
    os.kill(pid, signal.SIGTERM)
    stack.velmora.wait_for("[stop] orderly stop (SIGTERM)", timeout=10)
    time.sleep(1)
    second = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    while pid not in stack.velmora.exits and time.monotonic() - second < 5:
        stack.velmora.reap()
        time.sleep(0.02)
    assert stack.velmora.exits.get(pid) == -signal.SIGTERM, (stack.velmora.exits, stack.diagnostics())
    assert "SIGTERM during the orderly stop: the process ends at once" in stack.velmora.errors()


def test_a_stop_during_start_up_ends_at_once(local_stack):
    # No ledger comes: start-up waits for it.
    stack = local_stack(terminals=generated_terminals(1, 1),
                        websim_setup=lambda web: web.fail("device", "status", status=503))
    stack.websim.wait_requests("device", 1, timeout=30)
    wait_for("the pid file", lambda: pid_file(stack).exists(), 10, stack)
    status, took = sigterm_and_wait(stack.velmora, 15)
    assert status == 0, (status, stack.diagnostics())
    assert took <= 5, took
    assert not pid_file(stack).exists()
    assert stop_line(stack.velmora), stack.velmora.output()[-2000:]


def test_the_delete_command_stops_in_order_and_the_next_run_misses_nothing(command_stack):
    cs = command_stack(terminals=generated_terminals(10, 2))
    stack = cs.stack
    term = stack.terminals[0]
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    wait_for("statistics on the topic", lambda: topic_records(stack)[0], 90, stack, interval=3)
    web = stack.websim
    web.fail("event", "close")
    push_events(stack, term, EVENT_TIMES)
    cache = stack.root.path / "dat" / "qvvr"
    wait_for("three reports in the offline cache", lambda: len(cached_reports(cache)) == 3, 60, stack)

    cs.send("SET", {"guid": "set-del", "code": "set_process", "processNo": 0, "fun": "delete",
                    "frontType": "velmora", "processNum": 1})
    cs.wait_reply("set-del", "收到删除进程指令,这个进程将会重启 ", "1")
    asked = time.monotonic()
    assert stack.velmora.wait_exit_status(241, timeout=45), (stack.velmora.exits, stack.diagnostics())
    took = time.monotonic() - asked
    served = served_records(stack)
    line = stop_line(stack.velmora)
    assert "(the platform's delete command)" in line, line
    assert not pid_file(stack).exists()

    web.heal("event")
    restart(stack, "after-delete")

    def all_there():
        return not (served - set(topic_records(stack)[0]))

    wait_for("every record served before the stop on the topic", all_there, 120, stack, interval=5)
    wait_for("every event delivered", lambda: all(event_reports(web)[w] for w in EVENT_TIMES), 60, stack)
    assert {w: len(event_reports(web)[w]) for w in EVENT_TIMES} == {w: 1 for w in EVENT_TIMES}
    print(f"delete: status 241 {took:.0f} s after the reply ({line}); after the restart {len(served)} records "
          f"on the topic and 3 events delivered once each")
