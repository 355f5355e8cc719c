"""A link's state in the terminal's own log file: when the gateway closes
every link, each terminal's log names the fall and the gateway's address.

No broker is needed: the links work without one (the data waits in the send
queue), so the front is given a name server nobody answers on."""

import re
import socket
import time

import pytest

from stack import Stack, record

pytestmark = pytest.mark.xdist_group("test_link_log")

LOGIN_TIMEOUT = 30
FALL_TIMEOUT = 30



def unused_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


def test_each_terminals_log_names_the_fall_of_its_link_and_the_gateway(tmp_path, velmora_bin):
    stack = Stack(tmp_path / "stack", unused_address())
    try:
        stack.start()
        assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
        gateway = f"127.0.0.1:{stack.devsim.port}"
        logs = {t.id: stack.root.log_dir() / t.mac / f"{t.id}.log" for t in stack.terminals}
        for tid, path in logs.items():
            assert f"【NORMAL】link to gateway {gateway} up\n" in path.read_text(encoding="utf-8"), tid

        fell = time.monotonic()
        assert stack.devsim.disconnect() >= len(stack.terminals)
        down = re.compile(r"^\S+ \S+ \[WARN\] \[terminal\.(\S+)\.COM\] .*【WARN】link to gateway "
                          + re.escape(gateway) + r" down: the gateway closed the connection$", re.M)
        missing = set(logs)
        while missing and time.monotonic() - fell < FALL_TIMEOUT:
            missing = {tid for tid in missing if tid not in down.findall(logs[tid].read_text(encoding="utf-8"))}
            time.sleep(0.2)
        assert not missing, f"no fall in the log of {sorted(missing)}\n{stack.diagnostics()}"
        record(f"gateway closed {len(logs)} links: every terminal's log named the fall and {gateway} "
               f"within {time.monotonic() - fell:.1f} s")
    finally:
        stack.stop()
