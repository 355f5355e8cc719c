"""Statistics rounds against the simulators and the local broker.

A terminal reports the time of its newest statistics record; the front asks
for it every 20 s and fetches the record only when that time has not been
published yet. One terminal that floods the front with frames must not keep
the others from publishing: each link holds only its share of the queue of
received frames.

Both tests take a few minutes (queries are 20 s apart, a reconnect waits
20 s). Needs the local broker (VELMORA_NAMESRV), as scripts/test.sh provides.
"""

import time
from collections import Counter

import pytest

from stack import local_stack, namesrv  # noqa: F401  (fixtures)
from stack import generated_terminals, parse_data_message

STAT_TIME = "2024-03-05 14:00:00"
NEW_TIME = "2024-03-05 14:01:00"
QUERY_CODE, PART_CODE = 0x8B, 0x8A
FLOOD_SECONDS = 65


def wait_until(cond, timeout, what, stack):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, f"{what} not within {timeout} s\n{stack.diagnostics()}"
        stack.velmora.reap()
        time.sleep(1)


def requests(stack, term, code):
    return sum(1 for f in stack.devsim.received(term.sim_mac) if f["code"] == code)


def published(stack):
    """(terminal key, point, record time) of every statistics message on the topic."""
    out = []
    for stored in stack.stat_messages():
        m = parse_data_message(stored.body)
        out.append((m.id, m.cpu, m.items[0].time_sec))
    return out


def test_a_record_is_asked_for_and_published_once_per_statistics_time(local_stack):
    terms = generated_terminals(2, 2)
    a, b = terms
    stack = local_stack(terminals=terms, stat_time=STAT_TIME)
    assert stack.wait_logged_in(60), stack.diagnostics()

    def per_terminal():
        return Counter(key for key, _, _ in published(stack))

    # Round 1: the first query after the login asks for every point.
    wait_until(lambda: sum(per_terminal().values()) >= 4, 70, "the first round", stack)

    # Round 2: the time has not moved: a query, no part request, no message.
    wait_until(lambda: all(requests(stack, t, QUERY_CODE) >= 2 for t in terms), 40, "the second query", stack)
    time.sleep(3)
    assert [requests(stack, t, PART_CODE) for t in terms] == [8, 8]
    assert per_terminal() == {a.key: 2, b.key: 2}

    # Round 3: only terminal a has a new record.
    stack.devsim.set_values(a.sim_mac, stat_time=NEW_TIME)
    wait_until(lambda: all(requests(stack, t, QUERY_CODE) >= 3 for t in terms), 40, "the third query", stack)
    # Four parts fetched, then published and read back with the broker's
    # admin tool (several seconds on a busy machine); a later query finds the
    # time unchanged and asks for nothing, so waiting longer changes no count.
    wait_until(lambda: per_terminal()[a.key] >= 4, 45, "terminal a's new record", stack)
    time.sleep(3)
    assert [requests(stack, t, PART_CODE) for t in terms] == [16, 8]
    assert per_terminal() == {a.key: 4, b.key: 2}

    # After a reconnect the first round runs again, though the time is the same.
    stack.devsim.disconnect(b.sim_mac)
    wait_until(lambda: per_terminal()[b.key] >= 4, 100, "the round after the reconnect", stack)
    assert requests(stack, b, PART_CODE) == 16

    records = published(stack)
    assert len(records) == 8
    assert len(set(records)) == 6  # b's record published once per link life
    assert stack.devsim.violations() == []


def test_a_flooding_terminal_does_not_keep_the_others_from_publishing(local_stack):
    terms = generated_terminals(5, 1)
    flooder, healthy = terms[0], terms[1:]
    stack = local_stack(terminals=terms)
    for t in terms:  # a new record at every query, so every cycle publishes
        stack.devsim.set_values(t.sim_mac, stat_time=STAT_TIME, stat_time_step=60)
    assert stack.wait_logged_in(60), stack.diagnostics()

    assert stack.devsim.call("flood", mac=flooder.sim_mac, seconds=FLOOD_SECONDS)["flooding"] == 1
    time.sleep(FLOOD_SECONDS)
    queries = {t.key: requests(stack, t, QUERY_CODE) for t in healthy}
    flooded = stack.devsim.call("flooded")["flooded"].get(flooder.sim_mac, 0)

    def times(key):
        return {when for k, _, when in published(stack) if k == key}

    # Every query answered until the flood ended leads to its message.
    wait_until(lambda: all(len(times(t.key)) >= queries[t.key] for t in healthy), 30,
               "a message for every query of the healthy terminals", stack)
    for t in healthy:
        assert queries[t.key] >= 3, f"{t.key}: only {queries[t.key]} queries in {FLOOD_SECONDS} s"
    assert flooded > 100_000, f"the flood wrote only {flooded} frames"
    # The flooder's reads pause while its share is full; nothing is dropped.
    console = stack.velmora.output() + stack.velmora.errors()
    assert f"[Device {flooder.id}] Queue share full, reading paused" in console
    assert "Queue full, dropping packet" not in console
    for t in healthy:
        assert f"[Device {t.id}] Queue full" not in stack.velmora.errors()


STORM_LINKS, QUIET_LINKS, STORM_SECONDS = 100, 4, 60
ROUND_MS = 21_000  # a query falls due after 20 s, on the next 1 s tick


@pytest.mark.heavy  # 100 links writing as fast as TCP takes: every core the machine has
def test_a_storm_of_100_links_keeps_the_quiet_links_rounds_and_drops_nothing(local_stack):
    terms = generated_terminals(STORM_LINKS + QUIET_LINKS, 1)
    storm, quiet = terms[:STORM_LINKS], terms[STORM_LINKS:]
    stack = local_stack(terminals=terms)
    for t in quiet:  # a new record at every query, so every round publishes
        stack.devsim.set_values(t.sim_mac, stat_time=STAT_TIME, stat_time_step=60)
    assert stack.wait_logged_in(90), stack.diagnostics()
    # Counted from each quiet terminal's first query on, so every round of
    # the window is one the storm could have cost.
    wait_until(lambda: all(requests(stack, t, QUERY_CODE) >= 1 for t in quiet), 40, "the first queries", stack)
    before = {t.key: requests(stack, t, QUERY_CODE) for t in quiet}

    # Event reports (0x16) of a possible time as fast as TCP takes them, from
    # 100 links: each one the decoder must report, not just refuse.
    started = time.monotonic()
    event = {"cpu": 1, "time": "2024-03-05 14:07:09.250", "code": 1, "items": [[25, 100], [0, 45.5]]}
    for t in storm:
        assert stack.devsim.call("flood", mac=t.sim_mac, seconds=STORM_SECONDS, event=event)["flooding"] == 1
    time.sleep(max(0.0, STORM_SECONDS - (time.monotonic() - started)))
    window = time.monotonic() - started
    rounds = {t.key: requests(stack, t, QUERY_CODE) - before[t.key] for t in quiet}
    flooded = sum(stack.devsim.call("flooded")["flooded"].values())

    def times(key):
        return {when for k, _, when in published(stack) if k == key}

    wait_until(lambda: all(len(times(t.key)) >= before[t.key] + rounds[t.key] for t in quiet), 30,
               "a message for every round of the quiet terminals", stack)
    console = stack.velmora.output() + stack.velmora.errors()
    paused = sum(1 for t in storm if f"[Device {t.id}] Queue share full, reading paused" in console)
    print(f"storm: {STORM_LINKS} links wrote {flooded} event frames in {window:.0f} s; {paused} of them "
          f"paused their reads; quiet rounds in the window: {sorted(rounds.values())} "
          f"(at most {int(window * 1000 // ROUND_MS) + 1} possible); frames dropped: "
          f"{console.count('Queue full, dropping packet')} lines")
    expected = int(window * 1000 // ROUND_MS)
    for t in quiet:
        assert rounds[t.key] >= expected, f"{t.key}: {rounds[t.key]} rounds in {window:.0f} s, {expected} due"
    assert flooded > 100_000, f"the storm wrote only {flooded} frames"
    assert paused > 0
    assert "Queue full, dropping packet" not in console
