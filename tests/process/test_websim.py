"""The web service simulator answers, records and fails the way the process tests rely on."""

import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.parse

import pytest

from websim_client import FIXTURES, MODELS, SCRIPT, websim, websim_server  # noqa: F401  (fixtures)

# Short tests around one module-wide simulator/program: kept on one worker
# (pytest-xdist --dist loadgroup), so it is set up once.
pytestmark = pytest.mark.xdist_group("test_websim")


def call(sim, method, target, body=b"", headers=None, timeout=10):
    """One raw request; returns (status, content type, body) or None when the service hung up."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=timeout)
    try:
        hdrs = {"Content-Type": "application/json"}
        hdrs.update(headers or {})
        conn.request(method, target, body=body if body or method == "POST" else None, headers=hdrs)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type", ""), resp.read()
    except (http.client.RemoteDisconnected, ConnectionResetError):
        return None
    finally:
        conn.close()


def post_json(sim, endpoint, obj):
    status, ctype, body = call(sim, "POST", f"/{endpoint}?", json.dumps(obj, separators=(",", ":")))
    return status, json.loads(body)


def multipart(fields, boundary="----websimtestboundary"):
    """fields: (name, filename or None, bytes)."""
    out = b""
    for name, filename, content in fields:
        disp = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        out += f"--{boundary}\r\nContent-Disposition: {disp}\r\n".encode()
        if filename:
            out += b"Content-Type: application/octet-stream\r\n"
        out += b"\r\n" + content + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def test_ledger_is_served_from_the_fixture_with_points_and_ratios(websim):
    status, reply = post_json(websim, "device", {"ip": "127.0.0.1", "runFlag": [0, 1]})
    assert status == 200
    with open(os.path.join(FIXTURES, "ledger.json"), encoding="utf-8") as f:
        assert reply == json.load(f)
    terminals = {t["id"]: t for t in reply["data"]}
    assert {t["node"] for t in terminals.values()} == {"1", "2"}
    assert terminals["T001"]["ip"] == "00-B7-8D-A8-01-01"
    point = terminals["T002"]["monitorData"][0]
    assert (point["pt1"], point["pt2"], point["ct1"], point["ct2"], point["ptType"]) == (35000, 100, 300, 1, "1")

    # The request is kept as sent, ready for the test to check the body the front built.
    (rec,) = websim.requests("device")
    assert rec["method"] == "POST" and rec["path"] == "/device" and rec["query"] == ""
    assert rec["body"] == '{"ip":"127.0.0.1","runFlag":[0,1]}'
    assert rec["json"] == {"ip": "127.0.0.1", "runFlag": [0, 1]}
    assert ["Content-Type", "application/json"] in rec["headers"]
    assert rec["status"] == 200 and rec["fault"] is None


@pytest.mark.parametrize("request_body, expected_ids", [
    ({"ip": "10.0.0.5", "runFlag": [0, 1]}, ["A", "B", "D"]),
    ({"ip": "10.0.0.6", "runFlag": [0, 1]}, ["C", "D"]),
    ({"ip": "10.0.0.5", "runFlag": 2}, ["D", "E"]),
    ({"ip": "10.0.0.5", "runFlag": "0"}, ["A", "D"]),
    ({"ip": "10.0.0.5", "runFlag": None}, ["A", "B", "D", "E"]),
])
def test_ledger_answer_follows_front_ip_and_run_flag(websim, request_body, expected_ids):
    websim.set_ledger({"code": "200", "msg": "ok", "data": [
        {"id": "A", "frontIp": "10.0.0.5", "runFlag": 0},
        {"id": "B", "frontIp": "10.0.0.5", "runFlag": "1"},
        {"id": "C", "frontIp": "10.0.0.6", "runFlag": 0},
        {"id": "D"},
        {"id": "E", "frontIp": "10.0.0.5", "runFlag": 2},
    ]})
    status, reply = post_json(websim, "device", request_body)
    assert status == 200 and reply["code"] == "200"
    assert [t["id"] for t in reply["data"]] == expected_ids


def test_ledger_request_that_is_not_json_is_refused_but_recorded(websim):
    # What a front sends when its run-flag setting is empty.
    status, _, body = call(websim, "POST", "/device?", '{"ip":"127.0.0.1","runFlag":}')
    assert status == 400 and "data" not in json.loads(body)
    (rec,) = websim.requests("device")
    assert rec["json"] is None and rec["json_error"] and rec["status"] == 400



@pytest.mark.parametrize("endpoint", ["device", "icd", "event", "fileupload", "filedownload"])
@pytest.mark.parametrize("spec, expect", [
    ({"mode": "close"}, None),
    ({"mode": "empty"}, (200, b"")),
    ({"mode": "text"}, (200, "text/plain")),
    ({"mode": "text", "body": "Bad Gateway"}, (200, b"Bad Gateway")),
    ({"mode": "status"}, (500, {"code": "500", "msg": "simulated failure"})),
    ({"mode": "status", "status": 503, "body": "down"}, (503, b"down")),
    ({"mode": "body", "body": {"code": 500}}, (200, {"code": 500})),
])
def test_every_endpoint_fails_as_told_then_recovers_after_count(websim, endpoint, spec, expect):
    requests = {
        "device": ("POST", "/device?", '{"ip":"127.0.0.1","runFlag":[0]}', {}),
        "icd": ("POST", "/icd?", '["PQM-S100"]', {}),
        "event": ("POST", "/event?", '{"devId":"T001"}', {}),
        "filedownload": ("GET", "/filedownload?filePath=icd/PQM-S100.xml", b"", {}),
        "fileupload": ("POST", "/fileupload",) + multipart(
            [("file", "a.cfg", b"x"), ("path", None, b"comtrade/"), ("isReserveName", None, b"true")]),
    }
    method, target, body, headers = requests[endpoint]
    websim.fail(endpoint, count=2, **spec)
    for _ in range(2):
        got = call(websim, method, target, body, headers)
        if expect is None:
            assert got is None
            continue
        status, ctype, payload = got
        want_status, want_body = expect
        assert status == want_status
        if isinstance(want_body, bytes):
            assert payload == want_body
        elif isinstance(want_body, dict):
            assert json.loads(payload) == want_body
        else:
            assert ctype.startswith(want_body)
    # The third request is answered normally, and the others never failed.
    status, _, payload = call(websim, method, target, body, headers)
    assert status == 200 and payload
    recs = websim.requests(endpoint)
    assert [r["fault"] for r in recs] == [spec["mode"]] * 2 + [None]
    assert recs[0]["status"] == (None if expect is None else expect[0])
    other = "event" if endpoint != "event" else "device"
    assert call(websim, *requests[other])[0] == 200


def test_failure_without_count_lasts_until_cleared_or_reset(websim):
    websim.fail("event", "status", status=502)
    for _ in range(3):
        assert call(websim, "POST", "/event?", "{}")[0] == 502
    websim.heal("event")
    assert call(websim, "POST", "/event?", "{}")[0] == 200
    websim.fail("event", "close")
    websim.reset()
    assert call(websim, "POST", "/event?", "{}")[0] == 200
    assert [r["fault"] for r in websim.requests("event")] == [None]


def test_slow_answer_is_delayed_and_then_normal(websim):
    websim.fail("icd", "delay", delay=1.0, count=1)
    started = time.monotonic()
    status, reply = post_json(websim, "icd", ["PQM-D200"])
    assert time.monotonic() - started >= 1.0
    assert status == 200 and [m["id"] for m in reply["data"]] == ["MDL-D200"]
    # A client with a shorter time-out gives up; the service stays usable.
    websim.fail("icd", "delay", delay=2.0, count=1)
    with pytest.raises(TimeoutError):
        call(websim, "POST", "/icd?", "[]", timeout=0.5)
    status, reply = post_json(websim, "icd", [])
    assert status == 200 and [m["id"] for m in reply["data"]] == ["MDL-S100", "MDL-D200"]


def test_model_files_download_and_stay_inside_the_models_directory(websim):
    status, reply = post_json(websim, "icd", ["PQM-S100"])
    (model,) = reply["data"]
    query = urllib.parse.urlencode({"filePath": model["filePath"]})
    status, ctype, content = call(websim, "GET", f"/filedownload?{query}")
    assert status == 200
    with open(os.path.join(MODELS, model["filePath"]), "rb") as f:
        assert content == f.read()
    assert websim.requests("filedownload")[0]["params"] == {"filePath": ["icd/PQM-S100.xml"]}

    for path in ["icd/missing.xml", "../ledger.json", "/../websim/ledger.json", "icd", ""]:
        status, _, body = call(websim, "GET", "/filedownload?" + urllib.parse.urlencode({"filePath": path}))
        assert status in (400, 404), path
        assert json.loads(body)["code"] == str(status)


def test_upload_keeps_the_name_returns_the_wave_path_and_records_the_parts(websim):
    content = b"1,2\r\n----websimtestboundary\r\n\x00\xff tail\r\n"
    body, headers = multipart([("file", "PQ_20250807_193708_692.cfg", content),
                               ("path", None, b"comtrade/"), ("isReserveName", None, b"true")])
    status, _, reply = call(websim, "POST", "/fileupload", body, headers)
    assert status == 200
    data = json.loads(reply)["data"]
    assert data["fileName"] == "PQ_20250807_193708_692.cfg"
    assert data["name"] == "comtrade/PQ_20250807_193708_692.cfg"
    # The front takes the name before the last dot as the wave path; the .dat file of the
    # same group then yields the same one.
    assert data["fileName"].rsplit(".", 1)[0] == "PQ_20250807_193708_692"

    (rec,) = websim.requests("fileupload")
    parts = {p["name"]: p for p in rec["parts"]}
    assert list(parts) == ["file", "path", "isReserveName"]
    assert parts["file"]["filename"] == "PQ_20250807_193708_692.cfg"
    assert parts["file"]["size"] == len(content)
    assert (parts["path"]["text"], parts["isReserveName"]["text"]) == ("comtrade/", "true")

    # The returned url serves the stored bytes.
    url = urllib.parse.urlsplit(data["url"])
    assert call(websim, "GET", f"{url.path}?{url.query}")[2] == content


def test_upload_without_reserve_name_gets_a_new_name_and_bad_forms_are_refused(websim):
    body, headers = multipart([("file", "wave.dat", b"abc"), ("path", None, b"/x"),
                               ("isReserveName", None, b"false")])
    data = json.loads(call(websim, "POST", "/fileupload", body, headers)[2])["data"]
    assert data["fileName"] != "wave.dat" and data["fileName"].endswith(".dat")
    assert data["name"] == "/x/" + data["fileName"]

    bad = [
        multipart([("path", None, b"comtrade/")]),                      # no file part
        multipart([("file", "a.cfg", b"x")]),                           # no path part
        (b"not a form", {"Content-Type": "multipart/form-data"}),       # no boundary
        (b'{"file": 1}', {"Content-Type": "application/json"}),
    ]
    for body, headers in bad:
        status, _, reply = call(websim, "POST", "/fileupload", body, headers)
        assert status == 400 and "data" not in json.loads(reply)


@pytest.mark.skipif(shutil.which("curl") is None, reason="needs the curl command")
def test_upload_as_the_http_library_sends_it(websim, tmp_path):
    # The front overrides the Content-Type header; the library still adds the boundary.
    local = tmp_path / "ev.cfg"
    content = bytes(range(256)) * 256
    local.write_bytes(content)
    out = subprocess.run(
        ["curl", "-sS", "--max-time", "10", "-H", "Content-Type: multipart/form-data",
         "-F", f"file=@{local}", "-F", "path=comtrade/", "-F", "isReserveName=true",
         websim.url("fileupload")], capture_output=True, check=True)
    assert json.loads(out.stdout)["data"]["fileName"] == "ev.cfg"
    (rec,) = websim.requests("fileupload")
    assert base64.b64decode(rec["parts"][0]["base64"]) == content


def test_event_reports_are_recorded_in_order_and_filtered(websim):
    report = {"CpuNo": 6, "amplitude": 10.98, "devId": "qvvrtest123", "duration": 1234.0,
              "eventType": 1, "phase": 1, "startTime": "2025-08-07 19:37:08.692",
              "wavePath": "testwavepath"}
    text = json.dumps(report, indent=4, sort_keys=True)
    assert post_json(websim, "device", {"ip": "", "runFlag": 0})[0] == 200
    status, _, reply = call(websim, "POST", "/event?", text)
    assert status == 200 and json.loads(reply) == {"code": "200", "msg": "success"}
    assert call(websim, "POST", "/event?", "not json")[0] == 400

    events = websim.wait_requests("event", 2, timeout=2)
    assert [r["body"] for r in events] == [text, "not json"]
    assert events[0]["json"] == report and events[1]["json_error"]
    everything = websim.requests()
    assert [r["endpoint"] for r in everything] == ["device", "event", "event"]
    assert [r["seq"] for r in websim.requests(since=everything[0]["seq"])] == \
        [r["seq"] for r in everything[1:]]


def test_control_api_refuses_bad_orders(websim):
    for payload in [{"endpoint": "nope", "mode": "close"}, {"endpoint": "event", "mode": "explode"},
                    {"endpoint": "event", "mode": "close", "count": -1},
                    {"endpoint": "event", "mode": "status", "status": 42}]:
        with pytest.raises(RuntimeError, match="400"):
            websim.control("POST", "fail", payload)
    with pytest.raises(RuntimeError, match="400"):
        websim.set_ledger({"data": "not a list"})
    status, _, _ = call(websim, "GET", "/unknown")
    assert status == 404 and websim.requests()[-1]["endpoint"] is None


def test_command_line_port_file_and_loopback_only(tmp_path):
    port_file = tmp_path / "port"
    proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--port-file", str(port_file)],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        port = int(port_file.read_text())
        assert line == f"websim listening 127.0.0.1:{port}"
        # Without a ledger file the ledger is empty, which a front must treat as unusable.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("POST", "/device?", body=b'{"ip":"x","runFlag":0}')
        assert json.loads(conn.getresponse().read())["data"] == []
        conn.close()
    finally:
        proc.terminate()
        proc.wait(timeout=5)
        proc.stdout.close()
    refused = subprocess.run([sys.executable, SCRIPT, "--host", "0.0.0.0"], capture_output=True, text=True)
    assert refused.returncode != 0 and "127.0.0.1" in refused.stderr
