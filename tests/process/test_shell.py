"""The telnet test shell of a running velmora, driven over a real socket."""

import json
import os
import socket
import re
import time
import uuid

import pytest

from shell_client import DOWN, EL, IAC, NEGOTIATION, SB, TTYPE, UP, WELCOME, ShellClient
from websim_client import CFG_KEYS, websim, websim_server  # noqa: F401  (fixtures)

NAMESRV = os.environ.get("VELMORA_NAMESRV", "")
needs_broker = pytest.mark.skipif(not NAMESRV, reason="VELMORA_NAMESRV not set (no local broker)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def shell_cfg(sim, port, rocketmq=None, flag="FrontInst = shell-test"):
    settings = {"Testflag": "1", "TestPort": str(port), **(rocketmq or {})}
    return (f"[Flag]\n{flag}\nFrontIP = 127.0.0.1\n\n"
            "[Ledger]\nIedCount = 300\nTerminalStatus = [0,1]\n\n"
            + sim.front_cfg_http()
            + "\n[RocketMq]\n" + "".join(f"{k} = {v}\n" for k, v in settings.items()))


def wait_listening(port, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise AssertionError(f"nothing listens on {port}")


@pytest.fixture
def shell(websim, install_root, start_velmora):
    """velmora with the test shell on a free port; yields (run, port)."""
    port = free_port()
    install_root.write_cfg(text=shell_cfg(websim, port))
    run = start_velmora(install_root)
    run.wait_for("[PeriodicTask] G_TEST_NUM = 0, G_TEST_TYPE = 0\n", timeout=30)
    run.wait_for("Thread monitoring system started with 10 workers\n", timeout=30)  # INITFLAG is 1
    wait_listening(port)
    yield run, port
    errors = run.errors()
    assert "Sanitizer" not in errors and "runtime error" not in errors, errors[-3000:]


def listen_addresses(port):
    """Local addresses of listening TCP sockets on `port` (IPv4 and IPv6)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            addr, hexport = fields[1].split(":")
            if int(hexport, 16) == port and fields[3] == "0A":
                found.append(addr)
    return found


def test_listens_on_loopback_only_and_negotiates(shell):
    run, port = shell
    assert listen_addresses(port) == ["0100007F"]
    c = ShellClient(port).start()
    # Option answers never reach the line: the first command runs as typed.
    out = c.command(b"he\x08elp")
    assert out.startswith(b"he\x08 \x08elp" + EL + b"Available commands:\r\n")
    assert out.endswith(b"help             - Show this help message\r\n> \r\n>")
    c.close()


def test_commands_over_the_wire(shell):
    run, port = shell
    c = ShellClient(port).start()
    assert c.command(b"helpme") == b"helpme" + EL + b"Unknown command\r\n> \r\n>"
    out = c.command(b"value iedcount")
    assert EL + b"ledger list = 3, ied config count = 300\r\n> \r\n>" in out
    out = c.command(b"ledger T002")
    assert out.startswith(b"ledger T002" + EL + b"print ledger in shell\n" + EL + b"-" * 36 + b"\n")
    assert EL + b"|-- terminal_id      : T002\n" in out
    assert EL + b"    |-- monitor_id         : M002-3\n" in out
    assert b"T001" not in out
    assert out.endswith(EL + b"Executed ledger with terminal_id\r\n> \r\n>")
    out = c.command(b"ledger")
    assert out.count(b"|-- terminal_id      : ") == 3
    assert c.command(b"ledger nope").endswith(
        EL + b"terminal not exist: nope\n" + EL + b"Executed ledger with terminal_id\r\n> \r\n>")
    # Without a producer (no broker configured) the loop-back test says so.
    assert c.command(b"rt").endswith(EL + b"Executed rocketmq_test_rt\r\n> \r\n>")
    run.wait_for("front 或 producer 无效\n", stream="stderr")
    assert c.command(b"G_TEST_NUM=7").endswith(EL + b"TEST_NUM updated\r\n> \r\n>")
    assert EL + b"Unknown command" in c.command(b"dir")
    # A blank line gives only a new prompt.
    assert c.command(b"   ", until=b"\r\n>") == b"   \r\n>"
    c.send(b"exit\r\n")
    assert c.read_to_eof() == b"exit" + EL + b"Goodbye! Exiting shell...\r\n"
    out = run.wait_for("Received command: exit\n")
    assert "Received command: value iedcount\n" in out
    assert "value_print hold lock !!!!!!!!!!!\n" in out


def test_history_keys_recall_lines_per_session(shell):
    run, port = shell
    a = ShellClient(port).start()
    b = ShellClient(port).start()
    a.command(b"value init")
    a.command(b"help")
    b.command(b"value frontfun")
    a.send(UP)
    assert a.read_until(b"> help") == EL + b"> help"
    a.send(UP)
    assert a.read_until(b"> value init") == EL + b"> value init"
    a.send(DOWN)
    assert a.read_until(b"> help") == EL + b"> help"
    a.send(UP + b"\r\n")
    out = a.read_until(b"> \r\n>")
    assert out == EL + b"> value init" + EL + b"Executed value with variable name: init\r\n" + EL + \
        b"INITFLAG = 1\r\n> \r\n>"
    # The other session has its own history.
    b.send(UP)
    assert b.read_until(b"> value frontfun") == EL + b"> value frontfun"
    b.send(UP)  # nothing older: no answer
    b.send(DOWN)
    assert b.read_until(EL + b"> ") == EL + b"> "
    assert b.command(b"", until=b"\r\n>") == b"\r\n>"
    a.close()
    b.close()


def test_log_view_shows_captured_console_lines(shell):
    run, port = shell
    c = ShellClient(port).start()
    assert c.command(b"LOG=1").endswith(EL + b"LOG updated\r\n> \r\n>")
    c.send(b"viewlog normal\r\n")
    c.read_until(EL + b"Viewing logs for level: NORMAL (Press '`' to exit)\r\n> ")
    # The shell's own console line for the command was captured.
    c.read_until(EL + b"Received command: viewlog normal\n\r\n", timeout=15)
    run.wait_for("Received command: viewlog normal\n")  # still reaches the console
    c.send(b"`")
    c.read_until(EL + b"\nLog view stopped. Returning to shell.\r\n> > \r\n>", timeout=5)
    out = c.command(b"value log")
    assert b"showinshellflag = 0, normalOutputEnabled = 1, warnOutputEnabled = 1, errorOutputEnabled = 1" in out
    assert c.command(b"viewlog").endswith(EL + b"Usage: viewlog [ERROR|WARN|NORMAL]\r\n> > \r\n>")
    assert c.command(b"viewlog debug").endswith(
        EL + b"Invalid log level! Use ERROR, WARN, NORMAL.\r\n> > \r\n>")
    # A backquote outside a view.
    c.send(b"`")
    assert c.read_until(b"[Log view stopped]\r\n> ") == b"\r\n[Log view stopped]\r\n> "
    assert c.command(b"LOG=0").endswith(b"LOG updated\r\n> \r\n>")
    c.close()


def test_seventeenth_session_is_refused(shell):
    run, port = shell
    clients = [ShellClient(port).start() for _ in range(16)]
    extra = ShellClient(port)
    out = extra.read_to_eof()
    assert out == EL + b"Too many sessions (at most 16); try again later.\r\n"
    extra.close()
    # The others still work; once one leaves a new session is taken.
    assert clients[3].command(b"rt").endswith(b"Executed rocketmq_test_rt\r\n> \r\n>")
    clients[0].send(b"exit\r\n")
    clients[0].read_to_eof()
    # The slot frees once that session's thread has ended.
    for _ in range(50):
        again = ShellClient(port)
        if again.read_until(b"\r\n", timeout=5).startswith(NEGOTIATION):
            break
        again.close()
        time.sleep(0.1)
    again.read_until(WELCOME[2:])
    for c in clients[1:] + [again]:
        c.close()


def test_overlong_line_is_cut_with_a_notice(shell):
    run, port = shell
    c = ShellClient(port).start()
    c.send(b"x" * 5000 + b"\r\n")
    out = c.read_until(b"Unknown command\r\n> \r\n>")
    assert out.startswith(b"x" * 4096 + b"\r\n" + EL + b"Line too long: cut at 4096 bytes\r\n> " + b"x" * 4096)
    run.wait_for("Received command: " + "x" * 4096 + "\n")
    assert "x" * 4097 not in run.output()
    assert c.command(b"value frontindex").endswith(EL + b"frontindex = 0\r\n> \r\n>")
    c.close()


def test_unterminated_subnegotiation_ends_only_its_session(shell):
    run, port = shell
    other = ShellClient(port).start()
    c = ShellClient(port).start()
    # IAC SB with a body and no IAC SE: the lines after it would never run.
    c.send(bytes([IAC, SB, TTYPE, 0]) + b"x" * 300 + b"\r\nhelp\r\n")
    assert c.read_to_eof() == b"\r\n" + EL + b"Telnet subnegotiation longer than 256 bytes: session closed.\r\n"
    run.wait_for("[testshell] telnet subnegotiation longer than 256 bytes: session closed\n")
    assert "Received command: help\n" not in run.output()
    assert other.command(b"value frontindex").endswith(EL + b"frontindex = 0\r\n> \r\n>")
    other.close()
    c.close()


def test_peer_that_vanishes_leaves_the_shell_running(shell):
    run, port = shell
    c = ShellClient(port).start()
    c.send(b"ledger")  # no line end: nothing runs
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    c.close()  # reset
    d = ShellClient(port).start()
    assert d.command(b"value frontfun").endswith(EL + b"frontfun = velmoraproc\r\n> \r\n>")
    d.close()
    assert run.daemon_pids()


# ---- MQ loop-back and load test (need a broker) ----------------------------

@needs_broker
def test_loop_back_and_load_test_through_the_broker(websim, install_root, start_velmora):
    import json
    import broker_tools

    tag = uuid.uuid4().hex[:8]
    inst = f"S{tag}"
    test_topic = f"SHELLTEST_{tag}"
    port = free_port()
    rocketmq = {
        "producer": f"P_{inst}", "Ipport": NAMESRV, "ConsumerIpport": NAMESRV,
        "ConsumerTopicRT": "RT", "ConsumerTagRT": "front_tag",
        "ConsumerTopicUD": "UD", "ConsumerTagUD": "ud", "ConsumerTopicRC": "RC", "ConsumerTagRC": "rc",
        "ConsumerTopicSET": "SET", "ConsumerTagSET": "set", "ConsumerTopicLOG": "LOG", "ConsumerTagLOG": "log",
        "Topic_Test": test_topic, "Testnum": "2", "Testtype": "1",
    }
    # Process 1 listens on the configured port plus its index.
    cfg = shell_cfg(websim, port - 1, rocketmq, flag=f"FrontInst = {inst}")
    cfg = cfg.replace("[Flag]\n", "[Queue]\nQUEUE_TAG = front_tag\nQUEUE_KEY = front_key\n\n[Flag]\n")
    install_root.write_cfg(text=cfg)
    body = json.dumps({"messageBody": json.dumps({"devSeries": "T001", "line": 1, "realData": True,
                                                  "soeData": False, "limit": 1})}, separators=(",", ":"))
    (install_root.bin / "rt.txt").write_text(body)
    sample = {"Did": "x", "Msg": {"Cldid": "c", "DataArray": [{"DataTimeSec": 1}]}}
    (install_root.bin / "long_string.txt").write_text(json.dumps(sample))
    # The command topic exists before the consumer subscribes.
    broker_tools.send(NAMESRV, f"{inst}_RT", "other", "", "{}")

    run = start_velmora(install_root, "-s", "1_1")
    run.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=60)
    run.wait_for("[mqproducerThread] is running ...... \n", timeout=60)
    wait_listening(port)
    c = ShellClient(port).start()
    assert c.command(b"rt").endswith(EL + b"Executed rocketmq_test_rt\r\n> \r\n>")
    run.wait_for(f"rtdata Callback received message: {body}\n", timeout=90)

    # The periodic load test: two invented points per readable sample file.
    run.wait_for("Finished sending 2 messages.\n", timeout=75)
    out = run.output()
    assert "use monitor + number send msg\n" in out
    # The next sample's notice goes to the other stream, right after.
    run.wait_for("跳过无法打开的文件: PLT_string.txt", timeout=10, stream="stderr")
    deadline = time.monotonic() + 60
    while True:
        msgs = [json.loads(m.body) for m in broker_tools.read(NAMESRV, test_topic)]
        if len(msgs) >= 2 or time.monotonic() > deadline:
            break
        time.sleep(2)
    assert sorted(m["Msg"]["Cldid"] for m in msgs) == ["testmonitor0", "testmonitor1"]
    assert all(m["Did"] == 0 and m["Msg"]["DataArray"][0]["DataTimeSec"] % 60 == 0 for m in msgs)
    c.close()


@needs_broker
def test_load_test_is_bounded_stops_at_once_and_statistics_go_on(tmp_path):
    """G_TEST_NUM=3000000 in number mode: the run keeps only a short lead of
    test messages in the send queue, so the statistics of the terminals are
    published meanwhile; G_TEST_NUM=0 stops it within a second."""
    from stack import DEFAULT_TERMINALS, Stack, parse_data_message, served_stat_records

    port = free_port()
    stack = Stack(tmp_path / "stack", NAMESRV, terminals=DEFAULT_TERMINALS[:2], stat_time="2024-03-05 14:00:00",
                  velmora_args=("-s", "1_1"))
    # Process 1 listens on the configured port plus its index.
    stack.names["RocketMq"].update({"Testflag": 1, "TestPort": port - 1, "Testnum": 3000000, "Testtype": 1})
    try:
        stack.start()
        sample = {"Did": "x", "Msg": {"Cldid": "c", "DataArray": [{"DataTimeSec": 1, "v": "y" * 200}]}}
        for name in ("long_string.txt", "PLT_string.txt", "fluc_string.txt", "qvvr_string.txt"):
            (stack.root.bin / name).write_text(json.dumps(sample))
        assert stack.wait_logged_in(60), stack.diagnostics()
        run = stack.velmora
        # The first run after start-up (the one at the server's start finds
        # the process not yet initialised).
        run.wait_for("Sent message 1 with Monitor 0 and TIME ", timeout=100)
        started = time.monotonic()

        wanted = {(t.key, p.cpu) for t in stack.terminals for p in t.points}
        deadline = time.monotonic() + 90
        while True:
            got = {(m.id, m.cpu) for m in (parse_data_message(x.body) for x in stack.stat_messages())}
            if wanted <= got or time.monotonic() > deadline:
                break
            time.sleep(2)
        assert wanted <= got, f"statistics missing during the load test: {sorted(wanted - got)}\n" + \
            stack.diagnostics()
        out = run.output()
        assert "[rocketmq_test_300] stopped" not in out, "the run ended before the statistics came"
        assert "[rocketmq_test_300] send queue full for test messages: they wait\n" in out
        print(f"statistics of {len(wanted)} points published {time.monotonic() - started:.1f} s into the load test; "
              f"{out.count('Sent message ')} test messages queued by then")

        c = ShellClient(port).start()
        asked = time.monotonic()
        assert c.command(b"G_TEST_NUM=0").endswith(EL + b"TEST_NUM updated\r\n> \r\n>")
        answered = time.monotonic() - asked
        run.wait_for("[rocketmq_test_300] stopped\n", timeout=2)
        print(f"G_TEST_NUM=0 answered after {answered:.3f} s")
        assert answered < 1.0
        # The test messages still queued are taken back with the run, in a
        # line that counts them; there is none when the producer had sent the
        # whole lead (up to 1000) before the run let go of its lock. Either
        # way the next statistics wait behind no test message (below).
        removed = re.search(r"\[rocketmq_test_300\] stopped: (\d+) queued test message\(s\) removed",
                            run.output())
        print(f"test messages taken back at the stop: {removed.group(1) if removed else 0}")
        # The next statistics go out at once: within 2 s of being served (a
        # new record at every query from now on, so every round publishes).
        for t in stack.terminals:
            stack.devsim.set_values(t.sim_mac, stat_time="2024-03-05 15:00:00", stat_time_step=60)
        stopped_wall = time.time()
        lags = []
        deadline = time.monotonic() + 60
        while not lags and time.monotonic() < deadline:
            time.sleep(3)
            served = served_stat_records(stack, stopped_wall)
            for m in stack.stat_messages():
                d = parse_data_message(m.body)
                when = served.get((d.id, d.cpu, d.items[0].time_sec))
                if when is not None and m.store_ms / 1000 >= stopped_wall:
                    lags.append(m.store_ms / 1000 - when)
        assert lags, stack.diagnostics()
        print(f"statistics after G_TEST_NUM=0 published {max(lags):.2f} s at most after being served")
        assert max(lags) <= 2.0, lags
        sent = run.output().count("Sent message ")
        time.sleep(3)
        out = run.output()
        assert out.count("Sent message ") == sent
        assert sent <= 100000
        assert "前置发送队列已满" not in out
        c.close()
    finally:
        stack.stop()
