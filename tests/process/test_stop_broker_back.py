"""A stop while the broker is back but the front still waits out a back-off
goes on sending: the broker is frozen until failed sends have doubled the
pause before the next attempt, then thawed, and SIGTERM comes at once. The
stop tries the broker again at once instead of taking the back-off for an
outage, so every record served before the stop reaches the topic during the
stop itself, and the stop keeps its bound.

It starts a broker of its own (as test_broker_outage does), so freezing it
disturbs no other test. About two minutes.
"""

import os
import re
import signal

import pytest

from stack import generated_terminals, record, wait_for
from stack import local_stack  # noqa: F401  (fixture)
from test_broker_outage import broker_pid, broker_sh, broker_state, served_records, topic_records  # noqa: F401
from test_orderly_stop import LOGIN_TIMEOUT, STOP_BOUND_S, sigterm_and_wait, stop_line

pytestmark = pytest.mark.outage

BACK_OFF = re.compile(r"send failed \(attempt \d+\), next attempt in (\d+) s")


@pytest.fixture
def namesrv(broker_state):
    return broker_sh(broker_state, "addr", capture=True).strip()


def test_a_stop_right_after_the_broker_is_back_sends_what_waits_during_the_stop(local_stack, broker_state):
    stack = local_stack(terminals=generated_terminals(20, 2))
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    wait_for("statistics on the topic", lambda: topic_records(stack)[0], 90, stack, interval=3)

    pids = [broker_pid(broker_state, "broker"), broker_pid(broker_state, "namesrv")]
    seen = len(stack.velmora.output())
    try:
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        # Long enough a pause that the stop comes well inside it.
        wait_for("a back-off of 8 s or more",
                 lambda: any(int(s) >= 8 for s in BACK_OFF.findall(stack.velmora.output()[seen:])),
                 180, stack, interval=0.2)
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
    served = served_records(stack)
    status, took = sigterm_and_wait(stack.velmora, 60)
    line = stop_line(stack.velmora)
    out = stack.velmora.output()
    figure = f"SIGTERM right after the broker was thawed, in a back-off: stopped in {took:.1f} s ({line})"
    assert status == 0, (status, out[-3000:])
    assert took <= STOP_BOUND_S, figure
    assert "the broker does not take messages" not in out[seen:], figure
    sent = re.search(r"(\d+) message\(s\) sent during the stop", line)
    assert sent and int(sent.group(1)) > 0, figure
    missing = served - set(topic_records(stack)[0])
    assert not missing, f"{len(missing)} of {len(served)} records served before the stop not on the topic; {figure}"
    record(figure)
