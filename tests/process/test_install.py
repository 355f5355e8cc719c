"""The installation: `cmake --install <build> --prefix <root>` lays out a
root the programs run from as they are, and the service units written into
it are valid for the service manager.

The run case starts velmora and the statistics role of quarrin from the
installed bin/ against the local stack (broker, web service and device
gateway simulators) and waits for statistics on the topic: about 40 s. It
needs the local broker (VELMORA_NAMESRV).
"""

import os
import re
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import build_dir
from stack import Stack, namesrv, parse_data_message  # noqa: F401  (fixture)

LOGIN_TIMEOUT = 60
MESSAGES_TIMEOUT = 90


def cmake_install(prefix):
    build = build_dir()
    if not (build / "cmake_install.cmake").exists():
        pytest.skip(f"{build} is no configured build (set VELMORA_BUILD)")
    if not shutil.which("cmake"):
        pytest.skip("cmake not installed")
    done = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.fixture
def installed(tmp_path, velmora_bin):
    root = tmp_path / "root"
    cmake_install(root)
    return root


def test_install_lays_out_a_root_and_keeps_the_operators_front_cfg(installed):
    for program in ("velmora", "quarrin", "set_process.sh"):
        assert os.access(installed / "bin" / program, os.X_OK), program
    for d in ("etc", "dat", "config"):
        assert (installed / d).is_dir(), d
    cfg = installed / "config" / "front.cfg"
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o600
    assert cfg.read_bytes() == (installed / "config" / "front.cfg.sample").read_bytes()
    # The units name this root, not the default one.
    for unit in ("velmora@.service", "quarrin@.service"):
        text = (installed / "systemd" / unit).read_text()
        assert f"WorkingDirectory={installed}/bin\n" in text, unit
        assert "/StationApp" not in text, unit

    # An upgrade installs over the root: the operator's front.cfg stays.
    cfg.write_text("[Flag]\nFrontInst = mine\n")
    out = cmake_install(installed)
    assert "Kept: " in out
    assert cfg.read_text() == "[Flag]\nFrontInst = mine\n"


@pytest.mark.parametrize("args, status", [
    (["reset", "2", "all"], None),         # None: done (0), or 4 where no systemd runs
    (["add", "1", "stat"], None),
    (["reset", "10", "all"], 2),
    (["restart", "1", "all"], 2),
    (["reset", "1", "quarrin"], 2),
    ([], 2),
])
def test_sample_process_script_writes_the_process_list(installed, tmp_path, args, status):
    runtime = installed / "etc" / "runtime.cf"
    # A systemctl of our own: on a machine run by systemd the script must not
    # touch the real services.
    fake = tmp_path / "fakebin"
    fake.mkdir()
    calls = tmp_path / "systemctl.calls"
    (fake / "systemctl").write_text(f'#!/bin/sh\necho "$*" >>{calls}\n')
    (fake / "systemctl").chmod(0o755)
    done = subprocess.run(["/bin/sh", str(installed / "bin" / "set_process.sh"), *args],
                          cwd=installed / "bin", capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PATH": f"{fake}:{os.environ['PATH']}"})
    if status is not None:
        assert done.returncode == status, done.stderr
        assert not runtime.exists()
        return
    if Path("/run/systemd/system").is_dir():
        assert done.returncode == 0, done.stderr
        assert "--no-block" in calls.read_text()
    else:
        assert done.returncode == 4, done.stderr
    count = int(args[1])
    lines = runtime.read_text().splitlines()
    # The statistics processes as the front counts them: lines with "quarrin -d cfg_stat_data -s".
    stat = [ln.split("-s", 1)[1].split()[0] for ln in lines if "quarrin -d cfg_stat_data -s" in ln]
    assert stat == [f"{i}_{count}" for i in range(1, count + 1)]
    assert [ln for ln in lines if ln.startswith("velmora ")] == [f"velmora -s {i}_{count}" for i in range(1, count + 1)]


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="systemd-analyze not installed")
def test_installed_units_pass_the_service_managers_check(installed, tmp_path):
    units = tmp_path / "units"
    units.mkdir()
    # Instances as an installation names them; verify wants a unit file per instance.
    for template, instance in (("velmora@.service", "velmora@1_3.service"),
                               ("quarrin@.service", "quarrin@cfg_stat_data-1_3.service")):
        shutil.copy(installed / "systemd" / template, units / instance)
        done = subprocess.run(["systemd-analyze", "verify", "--man=no", str(units / instance)],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and done.stderr.strip() == "", f"{instance}: {done.stderr}"


def test_programs_run_from_the_installed_root(tmp_path, namesrv, velmora_bin):  # noqa: F811
    root = tmp_path / "stack" / "root"
    cmake_install(root)
    stack = Stack(tmp_path / "stack", namesrv, programs=root / "bin", roles=("cfg_stat_data",))
    try:
        stack.start()
        assert stack.wait_logged_in(LOGIN_TIMEOUT), stack.diagnostics()
        wanted = {(t.key, p.cpu) for t in stack.terminals for p in t.points}
        deadline = time.monotonic() + MESSAGES_TIMEOUT
        got = set()
        while not wanted <= got and time.monotonic() < deadline:
            got = {(m.id, m.cpu) for m in (parse_data_message(s.body) for s in stack.stat_messages())}
            time.sleep(2)
        assert wanted <= got, f"statistics for {sorted(wanted - got)} missing\n{stack.diagnostics()}"

        pid = stack.velmora.daemon_pid()
        assert os.readlink(f"/proc/{pid}/exe") == str(root / "bin" / "velmora")
        assert (root / "run" / "velmora-0_0.pid").read_text() == f"{pid}\n"
        assert (root / "velmoraproc" / "processNo0" / "log" / "console.out").stat().st_size > 0

        role = stack.quarrins["cfg_stat_data"]
        out = role.wait_for("[Main] Program running in background.\n", timeout=60)
        assert re.search(r'已订阅 Topic="[^"]+"', out), out[-2000:]
        assert (root / "cfg_stat_data" / "processNo0" / "log" / "process.log").exists()
    finally:
        stack.stop()
