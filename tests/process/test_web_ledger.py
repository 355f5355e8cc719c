"""velmora loads its ledger from the web service simulator, or from its cache."""

import json
import re

import pytest

from web_front import front_cfg, write_cached_ledger
from websim_client import websim, websim_server  # noqa: F401  (fixtures)

# Short tests around one module-wide simulator/program: kept on one worker
# (pytest-xdist --dist loadgroup), so it is set up once.
pytestmark = pytest.mark.xdist_group("test_web_ledger")

LEDGER_DONE = "terminal_ledger_num: "


def inserted_ids(output):
    return sorted(re.findall(r"terminal ledger insert id:(\S+)", output))


def cache_files(root):
    d = root.path / "dat" / "ledger"
    return sorted(p for p in d.iterdir() if "_ledger.txt" in p.name) if d.exists() else []


@pytest.mark.parametrize("args, ids, cached", [
    (("-s", "1_2"), ["T001", "T003"], True),
    (("-s", "2_2"), ["T002"], False),
    ((), ["T001", "T002", "T003"], True),   # a single process serves every terminal
])
def test_ledger_from_service_by_process_index(websim, install_root, start_velmora, args, ids, cached):
    install_root.write_cfg(text=front_cfg(websim))
    run = start_velmora(install_root, *args)
    out = run.wait_for(LEDGER_DONE)

    assert inserted_ids(out) == ids
    assert f"{LEDGER_DONE}{len(ids)}" in out
    reqs = websim.requests("device")
    assert len(reqs) == 1
    assert reqs[0]["method"] == "POST"
    assert reqs[0]["json"] == {"ip": "127.0.0.1", "runFlag": [0, 1]}
    assert ("application/json" in dict((k.lower(), v) for k, v in reqs[0]["headers"]).get("content-type", ""))

    files = cache_files(install_root)
    assert len(files) == (1 if cached else 0)
    if cached:
        assert [t["id"] for t in json.loads(files[0].read_text())["data"]] == ["T001", "T002", "T003"]


@pytest.mark.parametrize("mode, options", [
    ("close", {}),
    ("empty", {}),
    ("text", {}),
    ("status", {"status": 500}),
    ("body", {"body": '{"code":"200","msg":"ok","data":[]}'}),
])
def test_four_failures_then_the_cache(websim, install_root, start_velmora, mode, options):
    cache = write_cached_ledger(install_root)
    websim.fail("device", mode, **options)
    install_root.write_cfg(text=front_cfg(websim))

    run = start_velmora(install_root, "-s", "1_1")
    out = run.wait_for(LEDGER_DONE)

    assert inserted_ids(out) == ["C1"]
    assert len(websim.requests("device")) == 4
    assert "fallback to local file" in run.errors()
    # A ledger taken from the cache leaves the cache as it was.
    assert cache_files(install_root) == [cache]


def test_no_ledger_anywhere_waits_and_names_a_bad_run_flag(websim, install_root, start_velmora):
    install_root.write_cfg(text=front_cfg(websim, run_flag=""))
    run = start_velmora(install_root, "-s", "1_1")
    err = run.wait_for("still failed, sleep 5 min then retry", stream="stderr")

    assert "Ledger.TerminalStatus" in err
    assert len(websim.requests("device")) == 4
    assert LEDGER_DONE not in run.output()
