#!/usr/bin/python3
"""websim: a stand-in for the platform's HTTP web service, for tests and local runs.

It listens on 127.0.0.1 only and serves five endpoints that a front.cfg points at:

    Http.WebDevice       = http://127.0.0.1:PORT/device        ledger request
    Http.WebIcd          = http://127.0.0.1:PORT/icd           ICD model query
    Http.WebFiledownload = http://127.0.0.1:PORT/filedownload  model (or uploaded) file download
    Http.WebFileupload   = http://127.0.0.1:PORT/fileupload    multipart file upload
    Http.WebEvent        = http://127.0.0.1:PORT/event         transient event report

Endpoint behaviour
  POST /device        body {"ip": "...", "runFlag": ...}. Answers the ledger reply
                      {"code", "msg", "data": [terminal, ...]}. Two optional service-side
                      members of a terminal narrow the answer: "frontIp" (the terminal is sent
                      only to a request whose "ip" equals it) and "runFlag" (when the request's
                      "runFlag" is a list, the terminal is sent only when its value is in the
                      list; a scalar must be equal; null or a missing member does not filter).
                      Terminals without those members are always sent. All members pass
                      through unchanged.
  POST /icd           body: JSON array of device types. Answers {"code", "msg", "data":
                      [model, ...]} with the catalogue's models of those types; an empty array
                      answers every model.
  GET  /filedownload  ?filePath=P. Answers the bytes of an uploaded file stored under P, or
                      of the file P names inside the models directory (a leading "/" is
                      dropped; paths leaving the directory are refused). 404 otherwise.
  POST /fileupload    multipart/form-data with parts "file" (with a file name), "path" and
                      "isReserveName". Answers {"code": "200", "msg": "success", "data":
                      {"name": PATH (trailing "/" dropped) + "/" + FILENAME, "fileName":
                      FILENAME, "url": a /filedownload address of the stored bytes}} where
                      FILENAME is the uploaded name when isReserveName is "true" and a new
                      unique name with the same extension otherwise.
  POST /event         body: the JSON event report. Answers {"code": "200", "msg": "success"}.
  A body that these endpoints cannot read (not JSON, not a multipart form, wrong shape)
  gets status 400 with a JSON {"code": "400", "msg": ...} body; an unknown path gets 404.

Control API (same port, under /_control/; JSON in and out)
  GET  /_control/health                 {"ok": true}
  POST /_control/fail                   {"endpoint": "device"|"icd"|"filedownload"|"fileupload"|"event",
                                         "mode": M, "count": N, "delay": S, "status": C,
                                         "body": TEXT, "content_type": CT}
        modes: "close"  read the request, then close the connection without an answer
               "empty"  200 with an empty body
               "text"   200 with a plain-text body (TEXT or a default sentence)
               "status" status C (default 500) with body TEXT or {"code": "C", "msg": ...}
               "delay"  the normal answer after S seconds (default 15)
               "body"   status C (default 200), body TEXT, content type CT; "body_file": F
                        takes the body from file F instead (read once, when set), for bodies
                        too large for a control request
               "large"  status 200 with a JSON-looking body of "size" bytes (default
                        200000000), its length declared, streamed without holding it
               "endless" status 200, no declared length, a JSON-looking body streamed
                        until the client closes (at most "duration" seconds, default 120)
               "ok"     clear the endpoint's failure
        A reply that the normal service never gives (e.g. a ledger without "data") is a
        "body" failure. "delay" also delays any other mode. With "count" N > 0 the failure
        applies to the next N requests of that endpoint, then the endpoint answers normally
        again; without it the failure lasts until cleared or reset. With "every" K > 1 only
        every K-th request of the endpoint fails (the first K-1 are answered normally);
        "count" then counts the failed ones.
  POST /_control/reset                  clears failures, recorded requests and uploads, and
                                        reloads the ledger and ICD catalogue from their files
  GET  /_control/requests[?endpoint=E&since=SEQ]
                                        {"requests": [record, ...]}, oldest first; "since"
                                        keeps records whose "seq" is greater than SEQ
  POST /_control/ledger                 replaces the ledger: a reply object or a "data" array
  POST /_control/icd                    replaces the ICD catalogue: a reply object or an array

A request record holds: "seq", "time", "endpoint" (null for unknown paths), "method", "path",
"query" (raw text), "params" (decoded, name -> list of values), "headers" (list of
[name, value] pairs, as sent), "body" (text, undecodable bytes replaced), "body_base64",
"json" (the parsed body or null), "json_error", "parts" (for a multipart body: name,
filename, content_type, size, text, base64), "multipart_error", "fault" (the failure mode
applied or null) and "status" (the status answered, null when the connection was closed).

Fixtures
  --ledger FILE  the ledger reply: {"code": ..., "msg": ..., "data": [terminal, ...]}
  --models DIR   "icd.json" (the ICD reply: {"code", "msg", "data": [model, ...]}) and the
                 model files that its "filePath" members name, relative to DIR

Usage: websim.py [--host 127.0.0.1] [--port 0] [--port-file F] [--ledger FILE] [--models DIR]
The first line on standard output is "websim listening 127.0.0.1:PORT".
"""

import argparse
import base64
import copy
import email.parser
import email.policy
import itertools
import json
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENDPOINTS = ("device", "icd", "filedownload", "fileupload", "event")
FAIL_MODES = ("close", "empty", "text", "status", "delay", "body", "large", "endless", "ok")
STREAM_MODES = ("large", "endless")
STREAM_HEAD = b'{"code":"0","msg":"ok","data":['
STREAM_CHUNK = b"0," * 32768
CONTROL_PREFIX = "/_control/"
MAX_BODY = 64 * 1024 * 1024
DEFAULT_DELAY = 15.0
DEFAULT_TEXT = "service temporarily unavailable"


class BadRequest(Exception):
    """A request the service cannot read; answered with status 400."""


class ControlError(Exception):
    """A control request that cannot be carried out; answered with status 400."""


def load_json_file(path, what):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError) as e:
        raise ControlError(f"cannot read {what} {path}: {e}")


def as_reply(value, what):
    """Accepts a whole reply object or a bare "data" array."""
    if isinstance(value, list):
        return {"code": "200", "msg": "success", "data": value}
    if isinstance(value, dict) and isinstance(value.get("data"), list):
        return value
    raise ControlError(f"{what} must be an object with a \"data\" array, or an array")


def status_text(value):
    """Compares run flags as text, so 1 and "1" match."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


class Failure:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ControlError("fail request must be a JSON object")
        self.mode = spec.get("mode")
        if self.mode not in FAIL_MODES:
            raise ControlError(f"unknown mode {self.mode!r}; one of {', '.join(FAIL_MODES)}")
        count = spec.get("count", 0)
        if not isinstance(count, int) or isinstance(count, bool) or count < 0:
            raise ControlError("count must be a non-negative integer")
        self.remaining = count or None
        every = spec.get("every", 1)
        if not isinstance(every, int) or isinstance(every, bool) or every < 1:
            raise ControlError("every must be a positive integer")
        self.every = every
        self.seen = 0
        default_delay = DEFAULT_DELAY if self.mode == "delay" else 0.0
        delay = spec.get("delay", spec.get("seconds", default_delay))
        if not isinstance(delay, (int, float)) or isinstance(delay, bool) or delay < 0:
            raise ControlError("delay must be a non-negative number of seconds")
        self.delay = float(delay)
        default_status = 500 if self.mode == "status" else 200
        status = spec.get("status", default_status)
        if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 599:
            raise ControlError("status must be an HTTP status number")
        self.status = status
        body = spec.get("body")
        if body is not None and not isinstance(body, str):
            body = json.dumps(body, ensure_ascii=False)
        self.body = body
        self.body_bytes = None
        body_file = spec.get("body_file")
        if body_file is not None:
            if not isinstance(body_file, str):
                raise ControlError("body_file must be a path")
            try:
                with open(body_file, "rb") as fh:
                    self.body_bytes = fh.read()
            except OSError as e:
                raise ControlError(f"body_file: {e}")
        self.content_type = spec.get("content_type")
        size = spec.get("size", 200_000_000)
        if not isinstance(size, int) or isinstance(size, bool) or size < len(STREAM_HEAD):
            raise ControlError("size must be a number of bytes")
        self.size = size
        duration = spec.get("duration", 120) if self.mode == "endless" else 0
        if not isinstance(duration, (int, float)) or isinstance(duration, bool) or duration < 0:
            raise ControlError("duration must be a non-negative number of seconds")
        self.stream_seconds = float(duration)


class State:
    """Everything the simulator knows; every access goes through the one lock."""

    def __init__(self, ledger_path, models_dir):
        self.lock = threading.Lock()
        self.ledger_path = ledger_path
        self.models_dir = os.path.realpath(models_dir) if models_dir else None
        self.seq = itertools.count(1)
        self.generation = 0
        self.reset()

    def reset(self):
        ledger = {"code": "200", "msg": "success", "data": []}
        if self.ledger_path:
            ledger = as_reply(load_json_file(self.ledger_path, "ledger"), "ledger file")
        icd = {"code": "200", "msg": "success", "data": []}
        if self.models_dir:
            icd_path = os.path.join(self.models_dir, "icd.json")
            if os.path.exists(icd_path):
                icd = as_reply(load_json_file(icd_path, "ICD catalogue"), "icd.json")
        with self.lock:
            self.generation += 1
            self.ledger = ledger
            self.icd = icd
            self.failures = {}
            self.records = []
            self.uploads = {}
            self.upload_counter = itertools.count(1)

    def take_failure(self, endpoint):
        with self.lock:
            failure = self.failures.get(endpoint)
            if failure is None:
                return None
            failure.seen += 1
            if failure.seen % failure.every != 0:
                return None
            if failure.remaining is not None:
                failure.remaining -= 1
                if failure.remaining <= 0:
                    del self.failures[endpoint]
            return failure

    def add_record(self, record, generation):
        with self.lock:
            if generation != self.generation:
                return  # a request still in flight across a reset belongs to no test
            record["seq"] = next(self.seq)
            self.records.append(record)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "websim/1"

    def log_message(self, format, *args):
        if self.server.verbose:
            sys.stderr.write("websim: " + (format % args) + "\n")

    # One entry point for every method: the service decides by path, and records
    # what it got before deciding anything.
    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_GET

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            total = 0
            while True:
                line = self.rfile.readline(1024)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += size
                if total > MAX_BODY:
                    raise BadRequest("body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(1024)
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise BadRequest("bad Content-Length")
        return self.rfile.read(length) if length else b""

    def dispatch(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        try:
            body = self.read_body()
        except (BadRequest, ValueError) as e:
            self.close_connection = True
            self.answer_json(400, {"code": "400", "msg": f"unreadable request: {e}"})
            return
        if url.path.startswith(CONTROL_PREFIX):
            self.control(url, body)
            return

        with state.lock:
            generation = state.generation
        endpoint = url.path.strip("/") or None
        if endpoint not in ENDPOINTS:
            endpoint = None
        record = {
            "time": time.time(),
            "endpoint": endpoint,
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "params": urllib.parse.parse_qs(url.query, keep_blank_values=True),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
            "json": None,
            "json_error": None,
            "parts": None,
            "multipart_error": None,
            "fault": None,
            "status": None,
        }
        if body and endpoint in ("device", "icd", "event"):
            try:
                record["json"] = json.loads(body.decode("utf-8"))
            except ValueError as e:
                record["json_error"] = str(e)
        if endpoint == "fileupload":
            try:
                record["parts"] = parse_multipart(self.headers.get("Content-Type", ""), body)
            except BadRequest as e:
                record["multipart_error"] = str(e)

        failure = state.take_failure(endpoint) if endpoint else None
        if failure is not None:
            record["fault"] = failure.mode
            if failure.delay:
                time.sleep(failure.delay)
        if failure is not None and failure.mode in STREAM_MODES:
            record["status"] = 200
            state.add_record(record, generation)
            self.stream(failure)
            return
        if failure is not None and failure.mode != "delay":
            status, ctype, payload = fault_answer(failure)
        elif endpoint is None:
            status, ctype, payload = json_answer(404, {"code": "404", "msg": "no such endpoint"})
        else:
            status, ctype, payload = self.serve(endpoint, record)

        record["status"] = status
        state.add_record(record, generation)
        if status is None:
            # No answer at all: the client sees the connection close.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.answer(status, ctype, payload)

    def serve(self, endpoint, record):
        state = self.server.state
        try:
            if endpoint == "device":
                return json_answer(200, answer_ledger(state, record))
            if endpoint == "icd":
                return json_answer(200, answer_icd(state, record))
            if endpoint == "event":
                return json_answer(200, answer_event(record))
            if endpoint == "fileupload":
                return json_answer(200, answer_upload(state, record, self.base_url()))
            return answer_download(state, record)
        except BadRequest as e:
            return json_answer(400, {"code": "400", "msg": str(e)})

    def base_url(self):
        host, port = self.server.server_address[:2]
        return f"http://{host}:{port}"

    def control(self, url, body):
        state = self.server.state
        name = url.path[len(CONTROL_PREFIX):].strip("/")
        params = urllib.parse.parse_qs(url.query)
        try:
            data = json.loads(body.decode("utf-8")) if body.strip() else None
        except ValueError as e:
            self.answer_json(400, {"error": f"control body is not JSON: {e}"})
            return
        try:
            if name == "health" and self.command == "GET":
                result = {"ok": True}
            elif name == "fail" and self.command == "POST":
                endpoint = (data or {}).get("endpoint") if isinstance(data, dict) else None
                if endpoint not in ENDPOINTS:
                    raise ControlError(f"unknown endpoint {endpoint!r}; one of {', '.join(ENDPOINTS)}")
                failure = Failure(data)
                with state.lock:
                    if failure.mode == "ok":
                        state.failures.pop(endpoint, None)
                    else:
                        state.failures[endpoint] = failure
                result = {"ok": True}
            elif name == "reset" and self.command == "POST":
                state.reset()
                result = {"ok": True}
            elif name == "requests" and self.command == "GET":
                endpoint = params.get("endpoint", [None])[0]
                since = int(params.get("since", ["0"])[0])
                with state.lock:
                    records = [r for r in state.records
                               if r["seq"] > since and (endpoint is None or r["endpoint"] == endpoint)]
                    result = {"requests": copy.deepcopy(records)}
            elif name == "ledger" and self.command == "POST":
                reply = as_reply(data, "ledger")
                with state.lock:
                    state.ledger = reply
                result = {"ok": True}
            elif name == "icd" and self.command == "POST":
                reply = as_reply(data, "ICD catalogue")
                with state.lock:
                    state.icd = reply
                result = {"ok": True}
            else:
                self.answer_json(404, {"error": f"no control operation {self.command} {url.path}"})
                return
        except (ControlError, ValueError) as e:
            self.answer_json(400, {"error": str(e)})
            return
        self.answer_json(200, result)

    def stream(self, failure):
        """A large or endless reply, written piece by piece (never held whole)."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if failure.mode == "large":
            self.send_header("Content-Length", str(failure.size))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(STREAM_HEAD)
            if failure.mode == "large":
                left = failure.size - len(STREAM_HEAD)
                while left > 0:
                    piece = STREAM_CHUNK[:left]
                    self.wfile.write(piece)
                    left -= len(piece)
            else:
                end = time.monotonic() + failure.stream_seconds
                while time.monotonic() < end:
                    self.wfile.write(STREAM_CHUNK)
        except OSError:
            pass  # the client stopped reading: what the test wants to see

    def answer_json(self, status, obj):
        self.answer(*json_answer(status, obj))

    def answer(self, status, ctype, payload):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(payload)
            except (BrokenPipeError, ConnectionResetError):
                pass  # a client that gave up on a delayed answer


def fault_answer(failure):
    """(status, content type, body) of a failure; status None means: close, answer nothing."""
    if failure.mode == "close":
        return None, None, None
    if failure.mode == "empty":
        return 200, "application/json", b""
    if failure.mode == "text":
        return 200, "text/plain; charset=utf-8", (failure.body or DEFAULT_TEXT).encode("utf-8")
    if failure.mode == "status" and failure.body is None:
        return json_answer(failure.status, {"code": str(failure.status), "msg": "simulated failure"})
    # "status" with a given body, and "body"
    if failure.body_bytes is not None:
        return failure.status, failure.content_type or "application/json", failure.body_bytes
    return (failure.status, failure.content_type or "application/json",
            (failure.body or "").encode("utf-8"))


def json_answer(status, obj):
    return status, "application/json; charset=utf-8", json.dumps(obj, ensure_ascii=False).encode("utf-8")


def answer_ledger(state, record):
    request = record["json"]
    if not isinstance(request, dict):
        raise BadRequest("ledger request must be a JSON object")
    ip = request.get("ip")
    run_flag = request.get("runFlag")
    if isinstance(run_flag, list):
        wanted = {status_text(v) for v in run_flag}
    elif run_flag is None:
        wanted = None
    else:
        wanted = {status_text(run_flag)}
    # The ledger is only ever replaced whole, never changed in place, so the
    # reply needs a list of its own but not copies of the terminals (a deep
    # copy of a 100 000-item ledger costs seconds of the client's time-out).
    with state.lock:
        reply = dict(state.ledger)
    kept = []
    for terminal in reply["data"]:
        if isinstance(terminal, dict):
            if "frontIp" in terminal and terminal["frontIp"] != ip:
                continue
            if wanted is not None and terminal.get("runFlag") is not None \
                    and status_text(terminal["runFlag"]) not in wanted:
                continue
        kept.append(terminal)
    reply["data"] = kept
    return reply


def answer_icd(state, record):
    types = record["json"]
    if not isinstance(types, list) or not all(isinstance(t, str) for t in types):
        raise BadRequest("ICD request must be a JSON array of device types")
    with state.lock:
        reply = copy.deepcopy(state.icd)
    if types:
        reply["data"] = [m for m in reply["data"] if isinstance(m, dict) and m.get("devType") in types]
    return reply


def answer_event(record):
    if not isinstance(record["json"], dict):
        raise BadRequest("event report must be a JSON object")
    return {"code": "200", "msg": "success"}


def answer_upload(state, record, base_url):
    if record["multipart_error"]:
        raise BadRequest(record["multipart_error"])
    parts = {p["name"]: p for p in record["parts"]}
    file_part = parts.get("file")
    if file_part is None or not file_part["filename"]:
        raise BadRequest("upload has no \"file\" part with a file name")
    if "path" not in parts:
        raise BadRequest("upload has no \"path\" part")
    filename = os.path.basename(file_part["filename"].replace("\\", "/"))
    if not filename or filename in (".", ".."):
        raise BadRequest("upload file name is empty")
    reserve = parts.get("isReserveName", {}).get("text") == "true"
    with state.lock:
        if not reserve:
            stem, dot, ext = filename.rpartition(".")
            filename = f"upload{next(state.upload_counter):06d}" + (dot + ext if stem else "")
        name = parts["path"]["text"].rstrip("/") + "/" + filename
        state.uploads[name] = base64.b64decode(file_part["base64"])
    url = base_url + "/filedownload?" + urllib.parse.urlencode({"filePath": name})
    return {"code": "200", "msg": "success", "data": {"name": name, "fileName": filename, "url": url}}


def answer_download(state, record):
    values = record["params"].get("filePath")
    if not values or not values[0]:
        return json_answer(400, {"code": "400", "msg": "filePath is missing"})
    path = values[0]
    with state.lock:
        uploaded = state.uploads.get(path)
    if uploaded is not None:
        return 200, "application/octet-stream", uploaded
    if state.models_dir:
        local = os.path.realpath(os.path.join(state.models_dir, path.lstrip("/")))
        inside = local.startswith(state.models_dir + os.sep)
        if inside and os.path.isfile(local):
            with open(local, "rb") as f:
                content = f.read()
            ctype = "application/xml" if local.endswith(".xml") else "application/octet-stream"
            return 200, ctype, content
    return json_answer(404, {"code": "404", "msg": f"file not found: {path}"})


def parse_multipart(content_type, body):
    """Splits a multipart/form-data body into its parts."""
    if not content_type.lower().startswith("multipart/form-data"):
        raise BadRequest(f"upload is not multipart/form-data (Content-Type {content_type!r})")
    head = f"Content-Type: {content_type}\r\nMIME-Version: 1.0\r\n\r\n".encode("latin-1")
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    if not message.is_multipart() or message.defects:
        raise BadRequest("multipart body cannot be read: "
                         + (", ".join(type(d).__name__ for d in message.defects) or "no boundary"))
    parts = []
    for sub in message.iter_parts():
        if sub.get_content_disposition() != "form-data":
            raise BadRequest("multipart part without form-data disposition")
        content = sub.get_payload(decode=True) or b""
        parts.append({
            "name": sub.get_param("name", header="content-disposition"),
            "filename": sub.get_filename(),
            "content_type": sub.get("Content-Type"),
            "size": len(content),
            "text": content.decode("utf-8", errors="replace"),
            "base64": base64.b64encode(content).decode("ascii"),
        })
    return parts


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    parser = argparse.ArgumentParser(description="Simulated platform web service (loopback only).")
    parser.add_argument("--host", default="127.0.0.1", help="must be 127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--port-file", help="also write the chosen port to this file")
    parser.add_argument("--ledger", help="ledger reply file (JSON)")
    parser.add_argument("--models", help="directory with icd.json and the model files")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = parser.parse_args(argv)
    if args.host != "127.0.0.1":
        parser.error("--host must be 127.0.0.1: the simulator only listens on loopback")
    if args.models and not os.path.isdir(args.models):
        parser.error(f"--models {args.models} is not a directory")

    try:
        state = State(args.ledger, args.models)
    except ControlError as e:
        parser.exit(2, f"websim: {e}\n")
    server = Server((args.host, args.port), Handler)
    server.state = state
    server.verbose = args.verbose
    host, port = server.server_address[:2]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(f"websim listening {host}:{port}", flush=True)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
