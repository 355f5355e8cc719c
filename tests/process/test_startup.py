"""Start-up of the real velmora binary in a temporary installation root."""

import os
import re
import subprocess
import time

import pytest

from stack import record

# Short tests around one module-wide simulator/program: kept on one worker
# (pytest-xdist --dist loadgroup), so it is set up once.
pytestmark = pytest.mark.xdist_group("test_startup")

SAMPLE = {
    "Flag": {"FrontInst": "F-test", "FrontIP": "127.0.0.1"},
    "RocketMq": {
        "SecretKey": "producer-secret-value",
        "ConsumerSecretKey": "consumer-secret-value",
        "AccessKey": "access-visible",
        "TestList": "a, ,b",
    },
}



def parse_lines(index, count, subdir):
    return (
        f"g_front_seg_index: {index}\n"
        f"g_front_seg_num  : {count}\n"
        f"subdir           : {subdir}\n"
    )


@pytest.mark.parametrize(
    "args, index, count, subdir",
    [
        (["-s", "2_3", "-d", "cfg"], 2, 3, "cfg"),
        (["-s2_3", "-dcfg"], 2, 3, "cfg"),
        ([], 0, 0, "velmoraproc"),
    ],
)
def test_command_line_values_are_printed(install_root, start_velmora, args, index, count, subdir):
    install_root.write_cfg(SAMPLE)
    run = start_velmora(install_root, *args)
    out = run.wait_for("subdir           : ")
    assert out.startswith(parse_lines(index, count, subdir))
    assert run.launcher_status() == 0


# Each of these once started a full process 0_0 serving every terminal.
@pytest.mark.parametrize(
    "args, status, stream, text",
    [
        (["--help"], 0, "out", "usage: velmora [-s <index>_<count>] [-d <dir>]\n"),
        (["-s", "1_2", "--version"], 0, "out", "velmora 1.0.0 (commit "),
        (["-s", "x"], 2, "err", 'velmora: Invalid -s format: "x" (expected <index>_<count>, e.g. 1_3)\nusage: velmora '),
        (["--frobnicate"], 2, "err", 'velmora: unknown option "--frobnicate"\nusage: velmora '),
    ],
)
def test_help_version_and_refused_command_lines_start_nothing(install_root, start_velmora, args, status, stream,
                                                              text):
    install_root.write_cfg(SAMPLE)
    run = start_velmora(install_root, *args)
    assert run.launcher_status() == status
    got = run.terminal_output() if stream == "out" else run.terminal_errors()
    assert got.startswith(text), got
    assert run.daemon_pids() == set()
    assert not (install_root.path / "run").exists()
    assert not (install_root.path / "velmoraproc").exists()


@pytest.fixture(scope="module")
def started(tmp_path_factory, velmora_bin):
    """One velmora, process 1 of 2 in subdir "testproc", run until the monitor
    has made two passes over the slots."""
    from conftest import InstallRoot, ProgramRun
    from websim_client import CFG_KEYS, WebSim

    # Start-up does not go on without a ledger: serve one.
    sim = WebSim()
    root = InstallRoot(tmp_path_factory.mktemp("started") / "root")
    root.write_cfg({**SAMPLE, "Ledger": {"TerminalStatus": "[0,1]"},
                    "Http": {key: sim.url(ep) for ep, key in CFG_KEYS.items()}})
    run = ProgramRun(root, velmora_bin, ["-s", "1_2", "-d", "testproc"])
    try:
        run.wait_for("Thread monitoring system started with 10 workers\n", timeout=30)
        run.wait_for("Restarting thread 9\n", timeout=10)
        time.sleep(2.5)  # two more monitor passes
        yield run
    finally:
        run.stop()
        sim.stop()


def test_configuration_is_printed_with_secrets_masked(started):
    out = started.output()
    assert "------- Loaded Configuration -------\n" in out
    assert "producer-secret-value" not in out and "consumer-secret-value" not in out
    assert "producer-secret-value" not in started.errors()
    assert re.search(r"^G_MQPRODUCER_SECRETKEY {9}= \*+$", out, re.M)
    assert re.search(r"^G_MQCONSUMER_SECRETKEY {9}= \*+$", out, re.M)
    assert "G_MQPRODUCER_ACCESSKEY         = access-visible\n" in out
    assert "FRONT_INST                     = F-test\n" in out
    assert "TESTARRAY                      = [a, b]\n" in out
    assert "TEST_PORT                      = 11000\n" in out
    assert "this is multiple process of index:1\n" in out


def test_monitor_starts_the_empty_slots_once(started):
    out = started.output()
    for slot in range(3, 10):
        assert out.count(f"Restarting thread {slot}\n") == 1, slot
    for slot in range(0, 3):
        assert f"Restarting thread {slot}\n" not in out
    assert "Client Manager Thread 1 started\n" in out
    assert "Message Processor Thread 2 started\n" in out
    assert out.index("waiting velmora initialize ...") < out.index("Thread monitoring system started")


def test_process_log_is_created_with_its_initialised_line(started):
    log = started.root.log_dir("testproc", 1) / "process.log"
    assert log.exists()
    text = log.read_text(encoding="utf-8")
    assert re.search(
        r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARN\] \[process\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
        r"【WARN】前置的1号进程 进程级日志初始化完毕$",
        text,
        re.M,
    ), text


def test_daemon_is_detached_in_the_working_directory_with_umask_022(started):
    pid = started.daemon_pid()
    assert started.proc.returncode == 0  # the launcher's own process left at once
    status = open(f"/proc/{pid}/status").read()
    assert re.search(r"^Umask:\s+0022$", status, re.M)
    assert "FRONT_PATH:" + str(started.root.path) + "\n" in started.output()
    # A session of its own (opened by the first child, so the daemon is no
    # session leader and cannot take a terminal again), and no terminal.
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    session, tty = int(stat[3]), int(stat[4])
    assert session == os.getsid(pid)
    assert session != pid
    assert session != os.getsid(0)   # not the session of the test that started it
    assert tty == 0


@pytest.mark.parametrize("seg", ["4_3", "0_3"])
def test_invalid_process_index_is_refused_on_the_starting_terminal_with_241(install_root, start_velmora, seg):
    install_root.write_cfg(SAMPLE)
    run = start_velmora(install_root, "-s", seg)
    assert run.launcher_status() == 241
    index, count = seg.split("_")
    assert f"【ERROR】前置当前进程的进程号为:{index},前置的多进程最大进程号为:{count}" in run.terminal_errors()
    assert run.daemon_pids() == set()
    assert not (install_root.path / "run").exists()


def test_settings_warnings_reach_the_starting_terminal(install_root, start_velmora):
    install_root.write_cfg(text="[Flag]\nFrontInst =\nFronIP = 127.0.0.1\nGatewayPort = abc\n"
                                "[RocketMq]\nWebDevice = http://127.0.0.1:1/ledger\nConsumerTopicUD = UD\n")
    run = start_velmora(install_root)
    assert run.launcher_status() == 0
    err = run.terminal_errors()
    assert '【WARN】front.cfg line 3: unknown key "FronIP" in [Flag]; ignored\n' in err
    assert '【WARN】front.cfg line 4: Flag.GatewayPort = "abc" is not a whole number; it is read as 0\n' in err
    assert '【WARN】front.cfg line 6: key "WebDevice" in [RocketMq] belongs in [Http]; ignored\n' in err
    assert err.count("【WARN】front.cfg: Flag.FrontInst is empty: commands are subscribed on \"_<topic>\"") == 1
    for key, kind in (("RT", "real-time"), ("RC", "recall"), ("SET", "process-control"), ("LOG", "log")):
        assert err.count(f"RocketMq.ConsumerTopic{key} is empty: {kind} commands are not received\n") == 1, key
    assert "ConsumerTopicUD is empty" not in err
    # Said once, where the operator is: the daemon does not repeat them in its console.
    run.wait_for("------- Loaded Configuration -------")
    assert "front.cfg" not in run.errors()[len(err):]


def test_one_process_per_slot_and_the_pid_file_is_there_when_the_launcher_returns(install_root, start_velmora):
    install_root.write_cfg(SAMPLE)
    pid_file = install_root.path / "run" / "velmora-1_2.pid"
    # A pid file left by a process that no longer runs (killed with -9).
    gone = subprocess.Popen(["true"])
    gone.wait()
    pid_file.parent.mkdir()
    pid_file.write_text(f"{gone.pid}\n")

    began = time.monotonic()
    first = start_velmora(install_root, "-s", "1_2")
    assert first.launcher_status() == 0
    returned = time.monotonic() - began
    pid = int(pid_file.read_text())   # written before the launcher returned
    assert pid in first.daemon_pids()
    assert f"[daemon] {pid_file} names pid {gone.pid}, which is no longer running: taken over\n" in \
        first.terminal_errors()
    first.wait_for("------- Loaded Configuration -------")
    log_dir = install_root.log_dir("velmoraproc", 1)
    console = {p.name: (p.stat().st_ino, p.stat().st_size) for p in log_dir.glob("console.*")}
    assert set(console) == {"console.out", "console.err"}

    began = time.monotonic()
    second = start_velmora(install_root, "-s", "1_2")
    assert second.launcher_status() == 1
    record(f"start: the launcher returned 0 after {returned:.2f} s with the pid file written; a second start in "
           f"the slot was refused (status 1) after {time.monotonic() - began:.2f} s")
    assert f"velmora is already running as pid {pid} ({pid_file})\n" in second.terminal_errors()
    assert pid_file.read_text() == f"{pid}\n"
    after = {p.name: p.stat().st_ino for p in log_dir.glob("console.*")}
    assert after == {name: inode for name, (inode, _) in console.items()}
    assert first.daemon_pids() == {pid}
