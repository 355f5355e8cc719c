"""Helpers shared by the web-service process tests: a front.cfg pointing at
the simulator, and the web_driver program that runs single web operations."""

import json
import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def front_cfg(sim, run_flag="[0,1]", extra=""):
    """front.cfg text: this front's address, the ledger filter and the
    simulator's endpoints."""
    return (
        "[Flag]\nFrontInst = web-test\nFrontIP = 127.0.0.1\n\n"
        f"[Ledger]\nIedCount = 300\nTerminalStatus = {run_flag}\nIcdFlag = 1\n\n"
        + sim.front_cfg_http()
        + "\n[RocketMq]\nTestflag = 0\n"
        + extra
    )


def write_cached_ledger(install_root):
    """A ledger cache in the installation root holding one terminal, "C1",
    with one point; the cache file's path."""
    cached = {"code": "200", "msg": "cached", "data": [
        {"id": "C1", "ip": "00-B7-8D-00-00-C1", "name": "cached", "devType": "PQM-S100", "node": "1",
         "monitorData": [{"id": "C1-1", "lineNo": "1", "ptType": "0", "ct1": 100, "ct2": 5}]}]}
    cache = install_root.path / "dat" / "ledger" / "20250101000000_ledger.txt"
    cache.parent.mkdir(parents=True)
    cache.write_text(json.dumps(cached))
    return cache


def make_root(base):
    root = Path(base)
    for sub in ("bin", "config", "etc", "dat"):
        (root / sub).mkdir(parents=True, exist_ok=True)
    return root


def driver_path():
    path = Path(os.environ.get("VELMORA_BUILD", REPO / "build")) / "tests" / "web_driver"
    if not path.exists():
        pytest.skip(f"{path} not built (set VELMORA_BUILD)")
    return path


def run_driver(root, *args, timeout=60):
    """Runs web_driver in `root`; returns the completed process (text)."""
    return subprocess.run([str(driver_path()), str(root), *map(str, args)], capture_output=True,
                          text=True, errors="replace", timeout=timeout)
