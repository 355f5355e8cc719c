"""A stop with the broker away keeps every record for the next run: SIGTERM
while thousands of statistics messages wait for a broker that is gone; the
process ends at once with them in its send spool, and once the broker is
back the next run puts every record on the topic before anything new.

It starts a broker of its own (as test_broker_outage does), so stopping it
disturbs no other test. About four minutes.
"""

import time

import pytest

from stack import generated_terminals, save_figure, served_stat_records, wait_for
from stack import local_stack  # noqa: F401  (fixture)
from test_broker_outage import broker_sh, broker_state, served_records, stop_broker, topic_records  # noqa: F401
from test_orderly_stop import LOGIN_TIMEOUT, STOP_BOUND_S, pid_file, restart, sigterm_and_wait

pytestmark = pytest.mark.outage


@pytest.fixture
def namesrv(broker_state):
    return broker_sh(broker_state, "addr", capture=True).strip()


def test_a_stop_with_the_broker_away_keeps_every_record_for_the_next_run(local_stack, broker_state):
    stack = local_stack(terminals=generated_terminals(200, 4), devsim_args=("--max-records", "5000"))
    assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
    wait_for("statistics on the topic", lambda: topic_records(stack)[0], 90, stack, interval=3)

    stop_broker(broker_state)
    before = len(served_records(stack))
    # Each point has a new record a minute: 800 a minute here, so two rounds
    # take up to three minutes, wherever in the minute the broker went.
    wait_for("1600 records served while the broker is away",
             lambda: len(served_records(stack)) - before >= 1600, 200, stack, interval=2)
    served = served_records(stack)
    status, took = sigterm_and_wait(stack.velmora, 30)
    out = stack.velmora.output()
    stopped = out[out.rfind("[stop] stopped in"):].splitlines()[0] if "[stop] stopped in" in out else ""
    assert status == 0, (status, out[-3000:])
    assert took <= STOP_BOUND_S, (took, stopped)
    assert not pid_file(stack).exists()
    assert stopped, out[-3000:]
    spool_dir = stack.root.path / "dat" / "send_spool" / "velmoraproc-0"
    spooled_files = sorted(p.name for p in spool_dir.iterdir())
    assert spooled_files, stopped

    broker_sh(broker_state, "restart-broker")
    restarted = time.time()
    again = restart(stack, "after-stop")
    wait_for("the spool read back", lambda: "[spool] " in again.output(), 60, stack)

    def all_there():
        keys, _ = topic_records(stack)
        return not (served - set(keys))

    began = time.monotonic()
    wait_for("every record served before the stop on the topic", all_there, 240, stack, interval=5)
    drained = time.monotonic() - began
    keys, stored = topic_records(stack)
    # The new run's first round may ask a terminal for the record it served
    # last before the stop: a second message of that record, not a copy.
    asked_again = set(served_stat_records(stack, restarted))
    twice = sum(1 for rec in served if len(keys[rec]) > 1 + (rec in asked_again))
    wait_for("the spool emptied", lambda: not any(spool_dir.iterdir()), 60, stack, interval=1)
    figure = (f"SIGTERM with the broker away: {len(served)} records served before it, stopped in {took:.1f} s "
              f"({stopped}); after the restart all on the topic within {drained:.0f} s, {twice} stored twice")
    print(figure)
    assert twice <= len(served) // 100, figure
    save_figure(figure)
