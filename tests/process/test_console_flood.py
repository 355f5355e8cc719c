"""A terminal that floods its link cannot flood the console.

The lines a terminal makes the front repeat (per frame, per read, per login
reply, per refused action) are bounded per terminal: 10000 lines in each
10 s window, then one line on stderr tells how many were left out. A
terminal beside it keeps every one of its lines.

Takes about 20 s: the count line comes when the flooding terminal's 10 s
window has ended. Needs the local broker (VELMORA_NAMESRV).
"""

import re
import threading
import time

from stack import local_stack, namesrv  # noqa: F401  (fixtures)
from stack import devsim_tool, generated_terminals

FLOOD_SECONDS = 6
WINDOW_LINES = 10000
HEALTHY_FRAMES = 10
# The flooding terminal's share (at most two windows of 10000 lines of
# about 60 bytes fall into the flood) plus everything else; unbounded, the
# same flood writes tens of MB a second.
CONSOLE_BOUND = 3_000_000


def console_bytes(stack):
    return stack.velmora.console_size()


def test_a_flooding_terminal_gets_its_share_of_the_console_and_a_count_line(local_stack):
    flooder, healthy = generated_terminals(2, 2)
    stack = local_stack(terminals=(flooder, healthy))
    assert stack.wait_logged_in(60), stack.diagnostics()
    time.sleep(2)
    healthy_frame = f"id:{healthy.id} size:"
    healthy_before = stack.velmora.output().count(healthy_frame)
    before = console_bytes(stack)

    # Frames as fast as TCP takes them, and login replies pushed in between.
    assert stack.devsim.call("flood", mac=flooder.sim_mac, seconds=FLOOD_SECONDS)["flooding"] == 1
    logins = (devsim_tool.login_reply(devsim_tool.parse_mac(flooder.sim_mac), "accept") * 100).hex()
    start = time.monotonic()

    # The login replies go to the flooder from a thread of their own: a push
    # to a link the front has stopped reading (its share of the frame queue
    # is full) waits until the front reads it again, on a loaded machine
    # longer than a control call's 10 s, and must not hold up the healthy
    # terminal's frames.
    def push_logins():
        while time.monotonic() - start < FLOOD_SECONDS:
            try:
                stack.devsim.push(flooder.sim_mac, raw=logins)
            except OSError:  # the time-out of a push to the held link
                pass

    pusher = threading.Thread(target=push_logins, daemon=True)
    pusher.start()
    # One healthy frame every 0.4 s at most; on a slow machine a control call
    # can take longer than that, so the loop goes on until all are sent.
    sent_healthy = 0
    while time.monotonic() - start < FLOOD_SECONDS or sent_healthy < HEALTHY_FRAMES:
        if sent_healthy < HEALTHY_FRAMES and time.monotonic() - start >= 0.4 * sent_healthy:
            stack.devsim.push(healthy.sim_mac, code=0x40, payload="000000")
            sent_healthy += 1
        else:
            time.sleep(0.05)
    pusher.join(15)
    flood_bytes = console_bytes(stack) - before
    assert stack.devsim.call("flooded")["flooded"].get(flooder.sim_mac, 0) > 50_000

    told = re.compile(rf"\[Device {flooder.id}\] (\d+) console line\(s\) suppressed in the last 10 s\n")
    deadline = time.monotonic() + 15
    while not told.search(stack.velmora.errors()):
        assert time.monotonic() < deadline, "no count line\n" + stack.diagnostics()
        stack.velmora.reap()
        time.sleep(0.5)
    # A slow machine works through the flood after it ended: its later
    # windows' count lines come until a window passes without one.
    counts = told.findall(stack.velmora.errors())
    quiet_since, deadline = time.monotonic(), time.monotonic() + 90
    while sum(map(int, counts)) <= 50_000 and time.monotonic() - quiet_since < 12 and time.monotonic() < deadline:
        time.sleep(0.5)
        now_counts = told.findall(stack.velmora.errors())
        if len(now_counts) != len(counts):
            counts, quiet_since = now_counts, time.monotonic()
    left_out = sum(int(n) for n in counts)

    out = stack.velmora.output()
    flooder_lines = sum(1 for line in out.splitlines() if f"id:{flooder.id} size:" in line)
    assert flood_bytes < CONSOLE_BOUND, f"{flood_bytes} console bytes in {FLOOD_SECONDS} s"
    assert flooder_lines <= 2 * WINDOW_LINES
    assert left_out > 50_000
    # The terminal beside it: every frame shown, nothing of it left out. Its
    # frames wait behind at most the flooder's share of the received-frame
    # queue, which a loaded 2-core machine took seconds to decode: they are
    # awaited, and each must come.
    shown_by = time.monotonic() + 30
    while out.count(healthy_frame) - healthy_before < HEALTHY_FRAMES and time.monotonic() < shown_by:
        time.sleep(0.5)
        out = stack.velmora.output()
    assert out.count(healthy_frame) - healthy_before >= HEALTHY_FRAMES, stack.diagnostics()
    assert f"[Device {healthy.id}] " not in "".join(
        line for line in stack.velmora.errors().splitlines(True) if "suppressed" in line)
    assert healthy.sim_mac in stack.logged_in()
