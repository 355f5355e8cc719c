"""Bounded memory and no silent hang at start-up.

- A ledger reply of 200 MB, and one that never ends, are refused (each of the
  four requests), the process stays below 100 MB, the cache is untouched and
  the ledger comes from it.
- A start-up that fails in the application thread ends the process with a
  non-zero status within seconds, saying why.
- 300 terminals of 10 points started with a soft open-file limit of 1024:
  the limit is raised, every terminal and point logger writes its file and
  every terminal's link logs in.
"""

import os
import re
import resource
import time
from pathlib import Path

import pytest

from conftest import InstallRoot, ProgramRun, program_path
from stack import generated_terminals, local_stack, namesrv, record  # noqa: F401  (fixtures)
from web_front import front_cfg, write_cached_ledger
from websim_client import websim, websim_server  # noqa: F401  (fixtures)

LEDGER_DONE = "terminal_ledger_num: "
MEMORY_LIMIT_KB = 100 * 1024


def status_kb(pid, field):
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    m = re.search(rf"^{field}:\s+(\d+) kB", text, re.M)
    return int(m.group(1)) if m else None



@pytest.mark.parametrize("mode, options", [
    ("large", {"size": 200_000_000}),
    ("endless", {"duration": 120}),
])
def test_oversized_ledger_reply_is_refused_and_the_cache_serves(websim, install_root, start_velmora, mode,
                                                                options):
    cache = write_cached_ledger(install_root)
    before = (cache.read_bytes(), cache.stat().st_mtime_ns)
    websim.fail("device", mode, **options)
    install_root.write_cfg(text=front_cfg(websim))

    started = time.monotonic()
    run = start_velmora(install_root, "-s", "1_1")
    pid = run.daemon_pid()
    peak_seen = 0
    while LEDGER_DONE not in run.output() and time.monotonic() - started < 120:
        peak_seen = max(peak_seen, status_kb(pid, "VmRSS") or 0)
        time.sleep(0.05)
    hwm = status_kb(pid, "VmHWM")
    out, err = run.output(), run.errors()
    record(f"ledger reply {mode}: refused {err.count('web reply refused')} times, peak resident "
           f"{(hwm or 0) // 1024} MiB (sampled {peak_seen // 1024} MiB), ledger from the cache "
           f"{time.monotonic() - started:.1f} s after start")

    assert LEDGER_DONE in out, err[-2000:]
    # Each of the four tries is refused for its size; on a slow machine, where
    # 64 MiB from the simulator take seconds, the last may be cut by the
    # fetch's time bound instead.
    refused = err.count("web reply refused: larger than 67108864 bytes")
    timed_out = err.count("res code: Timeout was reached")
    assert refused >= 3 and refused + timed_out == 4, err[-2000:]
    assert re.findall(r"terminal ledger insert id:(\S+)", out) == ["C1"]
    assert hwm is not None and hwm < MEMORY_LIMIT_KB, f"peak resident {hwm} kB"
    # Nothing of the refused replies reached the console or the cache.
    assert len(out) < 1_000_000
    files = sorted(p.name for p in cache.parent.iterdir())
    assert files == [cache.name]
    assert (cache.read_bytes(), cache.stat().st_mtime_ns) == before
    # The process runs on a ledger that may be old: the process log says so, and why.
    log = (install_root.log_dir("velmoraproc", 1) / "process.log").read_text(encoding="utf-8")
    assert re.search(r"\[WARN\] \[process\] .*【WARN】ledger read from the cache in \S+/dat/ledger: the web "
                     r"service http://\S+ gave .+ 4 times$", log, re.M), log[-2000:]


def test_failed_start_up_ends_the_process_with_a_status(websim, install_root, start_velmora):
    """An allocation that fails during the ledger load (as under a memory
    limit): the process must end with status 1, not wait for ever. The
    address space is limited to what the front holds while it waits for the
    ledger plus 48 MiB; the reply of 36 MiB fits as it arrives but not a
    second time when it is put together."""
    install_root.write_cfg(text=front_cfg(websim))
    env = {"MALLOC_ARENA_MAX": "1"}   # no per-thread reserves in the address space
    websim.fail("device", "delay", delay=5, count=1)
    probe = start_velmora(install_root, "-s", "1_1", env=env)
    probe.wait_for("input_jstr: ")
    time.sleep(1)
    waiting_kb = status_kb(probe.daemon_pid(), "VmSize")
    probe.stop()
    assert waiting_kb

    websim.fail("device", "large", size=36 << 20)
    soft_as, hard_as = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, ((waiting_kb << 10) + (48 << 20), hard_as))
    try:
        started = time.monotonic()
        run = start_velmora(install_root, "-s", "1_1", env=env)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft_as, hard_as))
    assert run.wait_exit_status(1, timeout=20), (run.exits, run.errors()[-2000:])
    took = time.monotonic() - started
    err = run.errors()
    record(f"failed start-up (address space {waiting_kb // 1024 + 48} MiB): exit status 1 after {took:.1f} s")
    # Ended within the fetch's own bound (10 s) and the start, not left waiting.
    assert took < 20
    assert "[velmorathread] initialisation failed, the process ends: std::bad_alloc" in err, err[-2000:]
    log = (install_root.log_dir("velmoraproc", 1) / "process.log").read_text(encoding="utf-8")
    assert "【ERROR】前置的1号进程初始化失败,进程退出:std::bad_alloc" in log
    # The wait for the start-up says so every 3 s while the ledger loads; it
    # does not go on past the failure.
    assert run.output().count("waiting velmora initialize") <= took / 3, run.output()[-2000:]
    assert run.daemon_pids() == set()


def test_hundreds_of_terminals_with_a_low_soft_descriptor_limit(local_stack):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    terminals = generated_terminals(300, 10)
    need = 300 * 2 + 3000 + 128
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"hard descriptor limit {hard} below {need}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    try:
        stack = local_stack(terminals=terminals)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    started = time.monotonic()
    assert stack.wait_logged_in(120), stack.diagnostics()
    logged_in = time.monotonic() - started
    out, err = stack.velmora.output(), stack.velmora.errors()
    assert f"[main] open file limit: soft 1024 -> {hard}, hard {hard}\n" in out

    root = stack.root.log_dir("velmoraproc", 0)
    missing = []
    for t in terminals:
        tdir = root / t.mac
        if "终端级日志初始化完毕" not in (tdir / f"{t.id}.log").read_text(encoding="utf-8", errors="replace"):
            missing.append(t.id)
        for j, p in enumerate(t.points):
            f = tdir / f"monitor{j}" / f"{t.id}-{p.cpu}.log"
            if not f.exists() or "监测点级日志初始化完毕" not in f.read_text(encoding="utf-8", errors="replace"):
                missing.append(f"{t.id}-{p.cpu}")
    pid = stack.velmora.daemon_pid()
    open_fds = len(os.listdir(f"/proc/{pid}/fd"))
    record(f"300 terminals x 10 points, soft limit 1024 at start: {len(terminals)} links logged in after "
           f"{logged_in:.0f} s, {3300 - len(missing)} of 3300 log files written, {open_fds} descriptors open")
    assert not missing, missing[:10]
    assert "Unable to open file" not in err
