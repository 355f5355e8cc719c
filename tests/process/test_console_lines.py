"""Every console line of a 60-terminal start-up is whole.

Many threads print at once while 60 terminals log in (the links, the
producer, the consumers, the start-up itself). A line written in pieces
lets another thread's text land inside it, e.g.
"==== Devices List (Message Processor Thread 2 started". Here no line
begins one of the known line shapes anywhere but at its start, and the
device list, written as one piece, stands together.

Takes about 15 s. Needs the local broker (VELMORA_NAMESRV).
"""

import time

from stack import local_stack, namesrv  # noqa: F401  (fixtures)
from stack import generated_terminals

TERMINALS = 60
POINTS = 2

# Beginnings of lines that many threads print during a start-up; none of
# them occurs inside another line.
LINE_STARTS = (
    "[Device ", "BEGIN my_queue_send", "END   my_queue_send", "[RocketMQProducer]", "Active connections: ",
    "on_read: ", "on_write: ", "connected: ", "cloud login: ", "==== Devices List (", "Device ID   : ",
    "  Point ID   : ", "[generate_frontlogin_message]", "process num match", "  Monitor [", "[mqconsumerThread]",
    "[mqproducerThread]", "Restarting thread", "velmorathread ", "Message Processor Thread",
    "Client Manager Thread", "Thread monitoring system", "waiting velmora", "[main] ", "[Main] ",
    "OnTimerThread::run()", "FrontThread::run()", "Started client connections", "monitor_id ",
)

# The lines of the device list, between its head and its last rule.
DEVICE_LIST_LINES = (
    "Device ID   : ", "Name        : ", "Model       : ", "MAC         : ", "Status      : ", "Points (",
    "  Point ID   : ", "  Name       : ", "  Device ID  : ", "  Cpu No     : ", "  PT1        : ",
    "  PT2        : ", "  CT1        : ", "  CT2        : ", "  Scale      : ", "  PTType     : ",
    "----------------------", "==========================",
)


def torn_lines(text):
    torn = []
    for n, line in enumerate(text.splitlines(), 1):
        for start in LINE_STARTS:
            if line.find(start, 1) > 0:
                torn.append(f"line {n}: {line[:160]!r}")
                break
    return torn


def test_every_line_of_a_60_terminal_start_up_is_whole(local_stack):
    stack = local_stack(terminals=generated_terminals(TERMINALS, POINTS))
    assert stack.wait_logged_in(120), stack.diagnostics()
    time.sleep(2)   # the console is written in blocks: let the last ones out
    out, err = stack.velmora.output(), stack.velmora.errors()

    assert not torn_lines(out), "torn stdout lines:\n" + "\n".join(torn_lines(out)[:20])
    assert not torn_lines(err), "torn stderr lines:\n" + "\n".join(torn_lines(err)[:20])
    # The start-up really printed from many threads at once.
    assert out.count("cloud login: ") >= TERMINALS
    assert err.count("] Connected to server") >= TERMINALS

    lines = out.splitlines()
    head = lines.index(f"==== Devices List ({TERMINALS}) ====")
    listed = lines[head + 1:head + 1 + TERMINALS * (7 + POINTS * 11)]
    strays = [line for line in listed if not line.startswith(DEVICE_LIST_LINES)]
    assert not strays, "lines inside the device list:\n" + "\n".join(strays[:20])
    assert listed[-1] == "=========================="
    assert sum(line.startswith("Device ID   : ") for line in listed) == TERMINALS
