"""Event reports through the real HTTP path: delivered, cached on failure,
resent later; a rejected (5xx) or unreadable answer leaves the report
cached; the upload's wave path."""

import json
import re

import pytest

from web_front import front_cfg, make_root, run_driver
from websim_client import websim, websim_server  # noqa: F401  (fixtures)

# Short tests around one module-wide simulator/program: kept on one worker
# (pytest-xdist --dist loadgroup), so it is set up once.
pytestmark = pytest.mark.xdist_group("test_web_events")

# "<event>.<owner>.<sequence number>.txt"; the driver runs as process 0.
TEST_EVENT = "qvvrtest123-6-20250807193708692-1"
TEST_FILE = re.compile(re.escape(TEST_EVENT) + r"\.velmoraproc_0\.\d+\.txt")


@pytest.fixture
def root(tmp_path, websim):
    r = make_root(tmp_path / "root")
    (r / "config" / "front.cfg").write_text(front_cfg(websim))
    return r


def cached(root):
    d = root / "dat" / "qvvr"
    return sorted(p.name for p in d.iterdir()) if d.exists() else []


@pytest.fixture(autouse=True)
def utc8(monkeypatch):
    monkeypatch.setenv("TZ", "CST-8")


def test_report_delivered(root, websim):
    run_driver(root, "qvvrtest")
    reqs = websim.requests("event")
    assert len(reqs) == 1
    assert reqs[0]["method"] == "POST"
    assert reqs[0]["json"] == {
        "CpuNo": 6, "amplitude": 10.98, "devId": "qvvrtest123", "duration": 1234.0, "eventType": 1,
        "phase": 1, "startTime": "2025-08-07 19:37:08.692", "wavePath": "testwavepath"}
    assert reqs[0]["body"].startswith('{\n    "CpuNo": 6,\n')
    assert cached(root) == []


@pytest.mark.parametrize("mode, options", [
    ("close", {}),
    ("status", {"status": 500}),
    ("status", {"status": 503, "body": "unavailable"}),
])
def test_failed_report_cached_then_resent(root, websim, mode, options):
    websim.fail("event", mode, **options)
    run_driver(root, "qvvrtest")
    files = cached(root)
    assert len(files) == 1 and TEST_FILE.fullmatch(files[0]), files
    assert len(websim.requests("event")) == 1   # nothing resent while the service fails
    body = (root / "dat" / "qvvr" / files[0]).read_text()
    assert json.loads(body)["devId"] == "qvvrtest123"

    websim.heal("event")
    run_driver(root, "qvvr", "DEV-9", 2, 1754566628005, 3)
    reqs = websim.requests("event")
    assert [r["json"]["devId"] for r in reqs[1:]] == ["DEV-9", "qvvrtest123"]
    assert reqs[2]["body"] == body
    assert cached(root) == []


def test_unreadable_answer_is_a_refusal(root, websim):
    (root / "dat" / "qvvr").mkdir(parents=True)
    (root / "dat" / "qvvr" / "older.txt").write_text('{"devId":"older"}')   # left by a front before owners
    websim.fail("event", "text")
    run_driver(root, "qvvrtest")
    # The report only: a refusal sends nothing more.
    assert [r["json"]["devId"] for r in websim.requests("event")] == ["qvvrtest123"]
    files = cached(root)
    assert len(files) == 2, files
    assert any(TEST_FILE.fullmatch(f) for f in files), files
    assert any(re.fullmatch(r"older\.velmoraproc_0\.\d+\.txt", f) for f in files), files


def test_upload_returns_wave_path(root, websim, tmp_path):
    local = tmp_path / "ev.2025.cfg"
    local.write_text("cfg")
    res = run_driver(root, "upload", local, "/comtrade/dev1/")
    assert "UPLOAD status=200 wavepath=ev.2025" in res.stdout
    up = websim.requests("fileupload")
    assert len(up) == 1
    names = [p["name"] for p in up[0]["parts"]]
    assert names == ["file", "path", "isReserveName"]
