"""Fixtures for process-level tests of the real programs.

A test gets a temporary installation root (root/bin, root/config, root/etc,
root/dat), writes root/config/front.cfg, starts the program from root/bin and
reads its console output (velmora's, once detached, from the console files
it names; see ProgramRun.output). The program detaches (fork, setsid, fork); this
pytest process makes itself a child sub-reaper, so the detached daemon becomes
its child: it can be found, its exit status read, and it is always killed at
teardown. As a fallback the daemon is also found through /proc/*/cwd.
"""

import ctypes
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

PR_SET_CHILD_SUBREAPER = 36
REPO_ROOT = Path(__file__).resolve().parents[2]


_DAEMON_PID = re.compile(r"^\[daemon\] running as pid (\d+)$", re.M)

def _become_subreaper():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


SUBREAPER = _become_subreaper()


def build_dir():
    return Path(os.environ.get("VELMORA_BUILD", REPO_ROOT / "build"))


def program_path(name):
    return build_dir() / "src" / name


def _proc_stat(pid):
    """(comm, state, ppid) of a process, or None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    comm = text[text.index("(") + 1 : text.rindex(")")]
    rest = text[text.rindex(")") + 2 :].split()
    return comm, rest[0], int(rest[1])


def _other_threads(pid):
    """The threads of a process other than its first, still there."""
    try:
        return [int(t) for t in os.listdir(f"/proc/{pid}/task") if int(t) != pid]
    except OSError:
        return []


def _inode(path):
    try:
        return path.stat().st_ino
    except OSError:
        return None


def cfg_text(settings):
    """front.cfg text of {section: {key: value}}."""
    lines = []
    for section, keys in settings.items():
        lines.append(f"[{section}]")
        lines.extend(f"{k} = {v}" for k, v in keys.items())
        lines.append("")
    return "\n".join(lines)


class InstallRoot:
    """A temporary installation root: bin, config, etc, dat."""

    def __init__(self, path):
        self.path = Path(path)
        for sub in ("bin", "config", "etc", "dat"):
            (self.path / sub).mkdir(parents=True, exist_ok=True)

    @property
    def bin(self):
        return self.path / "bin"

    @property
    def cfg_path(self):
        return self.path / "config" / "front.cfg"

    def write_cfg(self, settings=None, text=None):
        """Writes front.cfg from raw text, or from {section: {key: value}}."""
        if text is None:
            text = cfg_text(settings or {})
        self.cfg_path.write_text(text, encoding="utf-8")
        return self.cfg_path

    def log_dir(self, subdir="velmoraproc", index=0):
        return self.path / subdir / f"processNo{index}" / "log"


class ProgramRun:
    """One start of a program in an installation root."""

    def __init__(self, root, program, args=(), env=None, label=None, preexec_fn=None):
        self.root = root
        self.program = program
        self.name = Path(program).name
        # Several runs of one program in one root need a label each for their output files.
        out_name = f"{self.name}.{label}" if label else self.name
        self.stdout_path = root.path / f"{out_name}.stdout"
        self.stderr_path = root.path / f"{out_name}.stderr"
        self.exits = {}  # pid -> exit status of reaped descendants
        self._console_inodes = None
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [str(program), *args],
            cwd=root.bin,
            stdin=subprocess.DEVNULL,
            stdout=self._out,
            stderr=self._err,
            env={**os.environ, **(env or {})},
            preexec_fn=preexec_fn,
        )

    # -- output ---------------------------------------------------------
    # Once detached, velmora writes its console to files of its own in the
    # installation root and says where on the stream it was started with;
    # what a run printed is the start of that stream and then those files.
    CONSOLE_MOVED = re.compile(rb"\[daemon\] console output goes on in (\S+) and (\S+)\n")

    def console_files(self):
        """(stdout file, stderr file) the daemon writes to, or None."""
        found = self.CONSOLE_MOVED.search(self.stdout_path.read_bytes())
        if not found:
            return None
        files = Path(found.group(1).decode()), Path(found.group(2).decode())
        if self._console_inodes is None:
            # The files this start began; another start in the same root
            # moves them to ".prev" and begins its own.
            self._console_inodes = tuple(_inode(p) for p in files)
        return files

    def _stream(self, start, which):
        data = start.read_bytes()
        moved = self.console_files()
        if moved is not None:
            path = moved[which]
            mine = self._console_inodes[which]
            # Past its size limit this start's file became ".1" and a new one
            # began; the next start moves both aside (".prev.1", ".prev").
            for older, current in ((".1", ""), (".prev.1", ".prev")):
                o, c = path.with_name(path.name + older), path.with_name(path.name + current)
                parts = [o, c] if _inode(o) == mine else [c] if _inode(c) == mine else []
                if parts:
                    break
            for part in parts:
                try:
                    data += part.read_bytes()
                except FileNotFoundError:
                    pass
        return data

    def terminal_output(self):
        """What the terminal that started the program got on standard output
        (before the daemon's console moved to its files)."""
        return self.stdout_path.read_text(encoding="utf-8", errors="replace")

    def terminal_errors(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def output(self):
        return self._stream(self.stdout_path, 0).decode("utf-8", "replace")

    def errors(self):
        return self._stream(self.stderr_path, 1).decode("utf-8", "replace")

    def console_size(self):
        """Bytes the run has printed so far, both streams."""
        return len(self._stream(self.stdout_path, 0)) + len(self._stream(self.stderr_path, 1))

    def wait_for(self, text, timeout=15.0, stream="stdout"):
        """Waits until `text` appears; returns the whole output then."""
        read = self.output if stream == "stdout" else self.errors
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = read()
            if text in out:
                return out
            self.reap()
            time.sleep(0.1)
        raise AssertionError(f"{text!r} not seen within {timeout}s; {stream} was:\n{read()}")

    # -- processes ------------------------------------------------------
    def reap(self):
        """Collects the exit status of every ended child (the launcher's
        descendants are re-parented to us). Only this program's processes
        count as this run's: a sub-reaper also inherits what other tests of
        this worker left (a broker, a simulator), and their statuses say
        nothing about this run."""
        if not SUBREAPER:
            return
        while True:
            try:
                info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                return
            if info is None or info.si_pid == 0:
                return
            pid = info.si_pid
            stat = _proc_stat(pid)
            mine = pid == self.proc.pid or (stat is not None and self.name.startswith(stat[0]))
            try:
                _, status = os.waitpid(pid, 0)
            except ChildProcessError:
                continue
            if pid == self.proc.pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
            if mine:
                self.exits[pid] = os.waitstatus_to_exitcode(status)

    def daemon_pids(self):
        """Live processes of this program that run in root/bin."""
        pids = set()
        me = os.getpid()
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            pid = int(entry.name)
            if pid == self.proc.pid and self.proc.returncode is None:
                continue
            st = _proc_stat(pid)
            if st is None or not self.name.startswith(st[0]):
                continue
            # A killed process's first thread turns zombie while its other
            # threads are still ending, holding its files (the pid file's
            # lock among them): it has ended only once they are gone.
            if st[1] == "Z" and not _other_threads(pid):
                continue
            cwd = None
            for task in [pid] + _other_threads(pid):
                try:
                    cwd = os.readlink(f"/proc/{pid}/task/{task}/cwd")
                    break
                except OSError:
                    continue
            if cwd == str(self.root.bin) or (cwd is None and st[2] == me):
                pids.add(pid)
        return pids

    def daemon_pid(self, timeout=10.0):
        """The detached process. Until the launcher has ended, the one process
        found may be the short-lived middle child of the double fork (a slow
        machine keeps it for a while): the pid the daemon printed on the
        terminal is taken, or a single process once the launcher has ended
        or after it has been the only one for 2 s (a run that never detaches)."""
        deadline = time.monotonic() + timeout
        single, since = None, 0.0
        while time.monotonic() < deadline:
            pids = self.daemon_pids()
            told = _DAEMON_PID.findall(self.terminal_output())
            if told and int(told[-1]) in pids:
                return int(told[-1])
            self.reap()
            if len(pids) == 1:
                pid = next(iter(pids))
                if pid != single:
                    single, since = pid, time.monotonic()
                if self.proc.returncode is not None or time.monotonic() - since >= 2:
                    return pid
            else:
                single = None
            time.sleep(0.05)
        raise AssertionError(f"no single daemon found: {self.daemon_pids()}")

    def launcher_status(self, timeout=15.0):
        """The exit status of the process started (the launcher), once it
        has ended; None when it has not within `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.reap()
            if self.proc.returncode is not None:
                return self.proc.returncode
            if not SUBREAPER and self.proc.poll() is not None:
                return self.proc.returncode
            time.sleep(0.02)
        return None

    def wait_exit_status(self, status, timeout=15.0):
        """Waits until some process of this run ended with `status`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.reap()
            if status in self.exits.values():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        """Ends every process of this run. Scans again after each round until
        two scans in a row find none: a daemon that forks its next stage while
        a round kills the previous one would otherwise be missed and left
        running, re-parented to init once this worker ends."""
        deadline = time.monotonic() + 20.0
        sig = signal.SIGTERM
        quiet = 0
        while quiet < 2 and time.monotonic() < deadline:
            self.reap()
            pids = self.daemon_pids()
            if self.proc.poll() is None:
                pids.add(self.proc.pid)
            if not pids:
                quiet += 1
                time.sleep(0.05)
                continue
            quiet = 0
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            round_end = time.monotonic() + 3.0
            while pids and time.monotonic() < round_end:
                self.reap()
                pids = {p for p in pids if (_proc_stat(p) or ("", "Z"))[1] != "Z"}
                time.sleep(0.05)
            if pids:
                sig = signal.SIGKILL
        try:
            self.proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            pass
        self.reap()
        self._out.close()
        self._err.close()


@pytest.fixture
def install_root(tmp_path):
    return InstallRoot(tmp_path / "root")


@pytest.fixture(scope="session")
def velmora_bin():
    path = program_path("velmora")
    if not path.exists():
        pytest.skip(f"{path} not built (set VELMORA_BUILD)")
    if Path("/StationApp/bin").exists():
        pytest.skip("/StationApp/bin exists: the daemon would move there")
    return path


@pytest.fixture
def start_program():
    """start_program(root, program, args) -> ProgramRun; every run is stopped
    at teardown."""
    runs = []

    def start(root, program, args=(), env=None):
        run = ProgramRun(root, program, args, env)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.stop()


@pytest.fixture
def start_velmora(start_program, velmora_bin):
    """start_velmora(root, *args) -> ProgramRun of the real velmora."""

    def start(root, *args, env=None):
        return start_program(root, velmora_bin, args, env)

    return start


def pytest_configure(config):
    config.addinivalue_line("markers", "outage: takes a broker away for 90 s (several minutes per case)")
    config.addinivalue_line("markers", "heavy: thousands of links or a large ledger (tens of seconds, several cores); "
                                       "scripts/test.sh runs them after the others, a few at a time")
    _use_the_workers_broker(config)


def _use_the_workers_broker(config):
    """On several workers, each worker gets a broker of its own when the run
    offers one per worker: VELMORA_WORKER_NAMESRVS and VELMORA_WORKER_STATES,
    blank-separated, worker gwN taking the Nth. The programs name their
    consumer group after their subdirectory and process number, so two tests
    on one broker at once would share a group (and split its queues)."""
    worker = getattr(config, "workerinput", {}).get("workerid", "")
    if not worker.startswith("gw"):
        return
    addrs = os.environ.get("VELMORA_WORKER_NAMESRVS", "").split()
    states = os.environ.get("VELMORA_WORKER_STATES", "").split()
    index = int(worker[2:])
    if index < len(addrs) and len(addrs) == len(states):
        os.environ["VELMORA_NAMESRV"] = addrs[index]
        os.environ["VELMORA_BROKER_STATE"] = states[index]
        # Nothing else uses it while a test of this worker runs: a test that
        # takes its broker away may take this one (test_broker_outage).
        os.environ["VELMORA_WORKER_BROKER_STATE"] = states[index]


def pytest_collection_modifyitems(config, items):
    """The long outage cases first, the heavy ones next: on several workers
    (pytest-xdist), each then starts at once on a worker of its own, beside
    the short cases rather than after them."""
    items.sort(key=lambda item: (item.get_closest_marker("outage") is None,
                                 item.get_closest_marker("heavy") is None))
