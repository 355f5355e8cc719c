"""Model download and parsing through the real HTTP path against the simulator."""

import pytest

from web_front import front_cfg, make_root, run_driver
from websim_client import websim, websim_server  # noqa: F401  (fixtures)

# Short tests around one module-wide simulator/program: kept on one worker
# (pytest-xdist --dist loadgroup), so it is set up once.
pytestmark = pytest.mark.xdist_group("test_web_models")


def summary(stdout):
    return dict(line[len("MODEL "):].split("=", 1) for line in stdout.splitlines() if line.startswith("MODEL "))


@pytest.fixture
def root(tmp_path, websim):
    r = make_root(tmp_path / "root")
    (r / "config" / "front.cfg").write_text(front_cfg(websim))
    return r


def test_star_model_downloaded_and_parsed(root, websim):
    res = run_driver(root, "model", "PQM-S100")
    assert res.returncode == 0, res.stderr
    m = summary(res.stdout)
    assert m["fetched"] == "MDL-S100"
    assert m["star.ied"] == "PQM_S100"
    assert m["star.topics"] == "4"
    assert m["star.soe"] == "2"
    assert m["star.HISDATA.Voltage.V"] == "ABC:3"
    assert m["star.HISDATA.Voltage.HRV"] == "ABC:147"   # 2..50 on three phases
    assert m["star.HISDATA.Voltage.FLAG"] == ":0"
    assert m["star.HISDATA.Frequency.Hz"] == "T:1"
    assert m["star.RTDATA.Flicker.Plt"] == "ABC:3"
    assert (root / "dat" / "MDL-S100.xml").read_bytes() == \
        (websim_models_dir() / "icd" / "PQM-S100.xml").read_bytes()

    icd = websim.requests("icd")
    assert [r["json"] for r in icd] == [["PQM-S100"]]
    dl = websim.requests("filedownload")
    assert len(dl) == 1 and dl[0]["method"] == "GET"
    assert dl[0]["params"] == {"filePath": ["icd/PQM-S100.xml"]}


def test_delta_model_drops_phase_voltages(root):
    res = run_driver(root, "model", "PQM-D200", "delta")
    assert res.returncode == 0, res.stderr
    m = summary(res.stdout)
    assert m["star.HISDATA.Voltage.V"] == "ABC:3"
    assert m["delta.HISDATA.Voltage.V"] == ":0"
    assert m["delta.HISDATA.Voltage.LineV"] == "ABC:3"
    assert m["delta.HISDATA.Voltage.Unbalance"] == "T:1"
    assert m["delta.soe"] == "1"


@pytest.mark.parametrize("mode, options", [
    ("status", {"status": 500, "body": "<Model/>"}),
    ("text", {"body": "not a model <"}),
    ("empty", {}),
])
def test_failed_download_keeps_the_old_model(root, websim, mode, options):
    old = b"<Model><IED name=\"OLD\"/></Model>"
    (root / "dat" / "MDL-S100.xml").write_bytes(old)
    websim.fail("filedownload", mode, **options)
    res = run_driver(root, "model", "PQM-S100")
    assert "Unable to download file" in res.stderr or "not XML" in res.stderr
    assert (root / "dat" / "MDL-S100.xml").read_bytes() == old
    assert summary(res.stdout)["star.ied"] == "OLD"


def test_unsafe_model_id_is_not_used_as_file_name(root, websim):
    websim.set_icd({"code": "200", "msg": "ok", "data": [
        {"id": "../../escape", "devType": "PQM-S100", "fileName": "x.xml", "filePath": "icd/PQM-S100.xml",
         "updateTime": "t"}]})
    res = run_driver(root, "model", "PQM-S100")
    assert res.returncode == 1
    assert "refused as file name" in res.stderr
    assert not websim.requests("filedownload")
    assert not (root.parent / "escape.xml").exists()


def websim_models_dir():
    from websim_client import MODELS
    from pathlib import Path
    return Path(MODELS)
