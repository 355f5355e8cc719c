"""Starts tools/devsim.py as a subprocess and wraps its control API.

    with DevSim(config={"terminals": [...]}) as sim:
        sim.port            # where the front (or a test client) connects
        sim.status()
        sim.fault("split", mac="00:1A:2B:3C:4D:5E", on=[0x8B])
        sim.received(mac)   # frames the simulator got from that MAC
        sim.wave_event(mac, cpu=1, time="2024-03-05 14:07:09.250", kind=3)
                            # COMTRADE files on the terminal, 0x16 + 0x17 pushed
        sim.writes(mac)     # fixed-value / internal-value writes it received
        sim.files(mac)      # {name: size} the terminal serves

The control commands and their fields are documented at the top of
tools/devsim.py.
"""

import base64
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVSIM = os.path.join(ROOT, "tools", "devsim.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class DevSimError(RuntimeError):
    pass


class DevSim:
    def __init__(self, config=None, args=(), ready_timeout=10.0):
        self.config = config
        self.args = list(args)
        self.ready_timeout = ready_timeout
        self.proc = None
        self.port = None
        self.control_port = None
        self.stdout_lines = []
        self._tmpdir = None
        self._stderr = None
        self._drainer = None

    # life --------------------------------------------------------------
    def start(self):
        self._tmpdir = tempfile.TemporaryDirectory(prefix="devsim-")
        argv = [PYTHON, DEVSIM, "--port", "0", "--control-port", "0"] + self.args
        if self.config is not None:
            path = os.path.join(self._tmpdir.name, "devsim.json")
            with open(path, "w", encoding="utf-8") as fh:
                json.dump(self.config, fh)
            argv += ["--config", path]
        self._stderr = open(os.path.join(self._tmpdir.name, "stderr.log"), "w+b")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self._stderr)
        deadline = time.monotonic() + self.ready_timeout
        fd = self.proc.stdout.fileno()
        pending = b""
        while self.port is None or self.control_port is None:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                err = self.stderr_text()
                self.stop()
                raise DevSimError("devsim did not become ready: " + err)
            ready, _, _ = select.select([fd], [], [], min(left, 0.2))
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                continue
            pending += chunk
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                line = raw.decode(errors="replace").strip()
                self.stdout_lines.append(line)
                if line.startswith("devsim listening 127.0.0.1:"):
                    self.port = int(line.rsplit(":", 1)[1])
                elif line.startswith("devsim control 127.0.0.1:"):
                    self.control_port = int(line.rsplit(":", 1)[1])
        # Keep draining stdout so the simulator never blocks on a full pipe.
        self._drainer = threading.Thread(target=self._drain, daemon=True)
        self._drainer.start()
        return self

    def _drain(self):
        fd = self.proc.stdout.fileno()
        try:
            while os.read(fd, 65536):
                pass
        except OSError:
            pass

    def stderr_text(self):
        if self._stderr is None:
            return ""
        self._stderr.flush()
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.call("stop")
            except (OSError, DevSimError):
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._drainer is not None:
            self._drainer.join(timeout=2)
            self._drainer = None
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None
        if self._tmpdir is not None:
            self._tmpdir.cleanup()
            self._tmpdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # control API -------------------------------------------------------
    def call(self, cmd, **fields):
        req = dict(fields, cmd=cmd)
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=10) as s:
            s.sendall((json.dumps(req) + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                buf += chunk
        res = json.loads(buf)
        if not res.get("ok"):
            raise DevSimError("%s: %s" % (cmd, res.get("error")))
        return res

    def status(self):
        return self.call("status")

    def received(self, mac=None):
        res = self.call("received", **({"mac": mac} if mac else {}))["received"]
        return res[next(iter(res))] if mac else res

    def sent(self, mac=None):
        res = self.call("sent", **({"mac": mac} if mac else {}))["sent"]
        return res[next(iter(res))] if mac else res

    def violations(self):
        return self.call("violations")["violations"]

    def fault(self, kind, mac="*", **params):
        return self.call("fault_set", fault=dict(params, kind=kind, mac=mac))["id"]

    def clear_faults(self, fault_id=None, mac=None):
        fields = {}
        if fault_id is not None:
            fields["id"] = fault_id
        if mac is not None:
            fields["mac"] = mac
        return self.call("fault_clear", **fields)["removed"]

    def push(self, mac, **what):
        """what: code= and payload= (hex), raw= (hex), event={...} or wave={...}."""
        return self.call("push", mac=mac, **what)["sent"]

    def wave_event(self, mac, **params):
        """A recorded event: its files, then (push="both") the 0x16 and 0x17
        reports. Returns the reply: files, report, sent, event_time,
        cfg_start, cfg_trigger."""
        return self.call("wave_event", mac=mac, **params)

    def writes(self, mac):
        """[{"t", "code", "group"?, "values", "accepted"}] of one terminal."""
        res = self.call("writes", mac=mac)["writes"]
        return res[next(iter(res))]

    def files(self, mac):
        return self.call("files", mac=mac)["files"]

    def file_data(self, mac, name):
        """The bytes of one of the terminal's files."""
        return base64.b64decode(self.call("file_data", mac=mac, name=name)["data"])

    def set_values(self, mac, **values):
        return self.call("set_values", mac=mac, **values)

    def disconnect(self, mac=None):
        return self.call("disconnect", **({"mac": mac} if mac else {}))["closed"]

    def reset(self):
        return self.call("reset")

    def wait_for(self, predicate, timeout=10.0, interval=0.05):
        """Polls predicate() until it returns something true; returns that."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise DevSimError("condition not met within %.1f s" % timeout)
            time.sleep(interval)
