"""Talks to the local test broker with RocketMQ's own Java client and admin
tool, so what velmora publishes is read, and what it receives is sent, by a
client other than its own. Sends and reads go through one long-lived Java
client per test process (tools/java/velmora/tools/MqServe.java); the rest
runs the admin tool, a JVM per call.

    send(namesrv, topic, tags, keys, body)
    read(namesrv, topic) -> [StoredMessage(msg_id, queue_id, queue_offset, tags, keys, body, store_ms), ...]
    read_with_admin_tool(namesrv, topic): the same, read by the admin tool
    unique_messages(messages): without the copies a producer's resend stored
"""

import atexit
import base64
import os
import re
import select
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BROKER_SH = ROOT / "tools" / "broker.sh"
ADMIN_MAIN = "org.apache.rocketmq.tools.command.MQAdminStartup"


@dataclass
class StoredMessage:
    msg_id: str
    queue_id: int
    queue_offset: int
    tags: str
    keys: str
    body: str
    store_ms: int = 0     # when the broker stored it (its clock, ms since the epoch)


_classpath = None


def classpath():
    global _classpath
    if _classpath is None:
        out = subprocess.run(["bash", str(BROKER_SH), "classpath"], check=True, capture_output=True,
                             text=True, timeout=600).stdout.strip()
        # The script may print the jars separated by blanks or as a Java class path.
        _classpath = ":".join(out.split()) if ":" not in out else out
    return _classpath


class TopicMissing(RuntimeError):
    """The name server knows no route for the topic: nobody has written to it."""


_ADMIN_ATTEMPTS = 3
_TRANSIENT = ("RemotingTimeoutException", "RemotingConnectException", "RemotingTooMuchRequestException")


def admin(*args, timeout=120):
    # The client's own log goes beside the broker's, as tools/mqjava.sh keeps it.
    log_root = Path(os.environ.get("VELMORA_BROKER_STATE", "/tmp/velmora-broker")) / "logs" / "client"
    log_root.mkdir(parents=True, exist_ok=True)
    # A short-lived tool: the quick compiler alone halves its start-up work.
    cmd = ["java", "-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-Dfile.encoding=UTF-8",
           "-Dstdout.encoding=UTF-8", "-Dsun.stdout.encoding=UTF-8", f"-Drocketmq.client.logRoot={log_root}",
           f"-Drmq.logback.configurationFile={ROOT / 'tools' / 'java' / 'client-logback.xml'}",
           "-cp", classpath(), ADMIN_MAIN, *args]
    # The tests use it only to read (printMsg), so one that timed out at a
    # loaded broker (a small machine running many tests) is simply asked again.
    for attempt in range(_ADMIN_ATTEMPTS):
        proc = subprocess.run(cmd, capture_output=True, timeout=timeout, cwd=log_root,
                              env={**os.environ, "LANG": "C.UTF-8"})
        out = proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")
        if not any(name in out for name in _TRANSIENT) or attempt + 1 == _ADMIN_ATTEMPTS:
            break
        time.sleep(2)
    # The tool reports most failures as a stack trace and still exits 0.
    if "SubCommandException" in out or proc.returncode != 0:
        error = TopicMissing if "No topic route info in name server" in out else RuntimeError
        raise error(f"mqadmin {args[0]} failed ({proc.returncode}):\n"
                    + "\n".join(line for line in out.splitlines() if "|-" not in line)[-2000:])
    return out


class _Server:
    """One long-lived Java client of this test process (tools/mqjava.sh's
    `serve`, RocketMQ's own Java client) for sends and reads: a JVM per call
    costs a few CPU seconds, most of a small machine's time when tests poll a
    topic every two seconds. It ends with its input, so with this process."""

    def __init__(self):
        self._lock = threading.Lock()
        self._proc = None

    def _start(self):
        log_root = Path(os.environ.get("VELMORA_BROKER_STATE", "/tmp/velmora-broker")) / "logs" / "client"
        log_root.mkdir(parents=True, exist_ok=True)
        cmd = ["java", "-Xms16m", "-Xmx192m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-Djava.net.preferIPv4Stack=true",
               f"-Drocketmq.client.logRoot={log_root}", "-Drocketmq.client.logLevel=WARN",
               f"-Drmq.logback.configurationFile={ROOT / 'tools' / 'java' / 'client-logback.xml'}",
               "-cp", classpath(), "velmora.tools.MqJava", "serve"]
        with open(log_root / f"serve-{os.getpid()}.err", "ab") as err:
            self._proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                          cwd=log_root, env={**os.environ, "LC_ALL": "C.UTF-8"})

    def _stop(self):
        if self._proc is not None:
            self._proc.kill()
            self._proc.wait()
            self._proc.stdin.close()
            self._proc.stdout.close()
            self._proc = None

    def _reply(self, deadline, timeout):
        """The lines of one reply: "msg" lines, then the one that ends it.
        Read in chunks and split once: a read of a large topic is tens of
        megabytes."""
        buf = bytearray()
        while True:
            if buf.endswith(b"\n"):
                last = buf[buf.rfind(b"\n", 0, len(buf) - 1) + 1:]
                if not last.startswith(b"msg\t"):
                    return [line.split("\t") for line in buf.decode("ascii").splitlines()]
            left = deadline - time.monotonic()
            if left <= 0:
                raise subprocess.TimeoutExpired("mqjava serve", timeout)
            ready, _, _ = select.select([self._proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self._proc.stdout.fileno(), 1 << 20)
                if not chunk:
                    raise RuntimeError(f"mqjava serve ended ({self._proc.wait()})")
                buf += chunk

    def request(self, fields, timeout):
        """The reply lines to one request, up to its last ("ok", "end",
        "missing" or "err"); a server that fails or takes too long is ended
        (the next request starts another) and the failure raised."""
        with self._lock:
            if self._proc is None or self._proc.poll() is not None:
                self._start()
            try:
                self._proc.stdin.write(("\t".join(fields) + "\n").encode("utf-8"))
                self._proc.stdin.flush()
                return self._reply(time.monotonic() + timeout, timeout)
            except BaseException:
                self._stop()
                raise


_server = _Server()
atexit.register(_server._stop)


def _b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def _text(field):
    return base64.b64decode(field).decode("utf-8", "replace")


def send(namesrv, topic, tags, keys, body, timeout=120):
    last = _server.request(["send", namesrv, topic, tags, keys, _b64(body)], timeout)[-1]
    assert last[0] == "ok", f"send to {topic} failed: {_text(last[1]) if len(last) > 1 else last}"


_PROPS = re.compile(r"properties=\{(.*?)\}, body=")


def _property(props, name):
    m = re.search(r"(?:^|, )" + re.escape(name) + r"=([^,]*)", props)
    return m.group(1) if m else ""


def _served(fields, timeout, what):
    """The reply lines to a request that only reads or sets a state, asked
    again (up to _ADMIN_ATTEMPTS times) while it fails by a remoting time-out
    at a loaded broker or name server."""
    for attempt in range(_ADMIN_ATTEMPTS):
        lines = _server.request(fields, timeout)
        if lines[-1][0] != "err":
            return lines
        error = _text(lines[-1][1]) if len(lines[-1]) > 1 else str(lines[-1])
        if not any(name in error for name in _TRANSIENT) or attempt + 1 == _ADMIN_ATTEMPTS:
            raise RuntimeError(f"{what} failed: {error}")
        time.sleep(2)


def read(namesrv, topic, timeout=120):
    """Every message stored in `topic`, queue by queue in offset order (one line
    each: bodies are compact JSON). A topic nobody has written to is empty."""
    lines = _served(["read", namesrv, topic], timeout, f"reading {topic}")
    if lines[-1][0] == "missing":
        return []
    if lines[-1][0] != "end":
        raise RuntimeError(f"reading {topic} failed: {lines[-1]}")
    return [StoredMessage(f[1], int(f[2]), int(f[3]), _text(f[4]), _text(f[5]), _text(f[6]), int(f[7]))
            for f in lines[:-1]]


def unique_messages(messages):
    """`messages` without a second copy of one message: a producer that sends
    again after a send that timed out (but was stored) keeps the message's
    id, which the reader sees as msg_id."""
    seen = set()
    out = []
    for m in messages:
        if m.msg_id not in seen:
            seen.add(m.msg_id)
            out.append(m)
    return out


def read_with_admin_tool(namesrv, topic, timeout=120):
    """read() through the broker's admin tool (printMsg), one JVM per call:
    what checks that the long-lived reader sees what the admin tool sees."""
    try:
        out = admin("printMsg", "-n", namesrv, "-t", topic, "-c", "UTF-8", timeout=timeout)
    except TopicMissing:
        return []
    messages = []
    for line in out.splitlines():
        if not line.startswith("MSGID: "):
            continue
        head, sep, body = line.rpartition(" BODY: ")
        props = _PROPS.search(head)
        qid = re.search(r"queueId=(\d+)", head)
        qoff = re.search(r"queueOffset=(\d+)", head)
        if not (sep and props and qid and qoff):
            raise RuntimeError(f"unreadable printMsg line: {line[:300]}")
        stored = re.search(r"storeTimestamp=(\d+)", head)
        messages.append(StoredMessage(head.split()[1], int(qid.group(1)), int(qoff.group(1)),
                                      _property(props.group(1), "TAGS"), _property(props.group(1), "KEYS"),
                                      body, int(stored.group(1)) if stored else 0))
    return messages


def wait_for_messages(namesrv, topic, predicate, timeout=60.0):
    """The messages of `topic` that satisfy `predicate`, once there is one or
    `timeout` seconds have passed (then possibly none)."""
    deadline = time.monotonic() + timeout
    while True:
        found = [m for m in read(namesrv, topic) if predicate(m)]
        if found or time.monotonic() >= deadline:
            return found
        time.sleep(2)



_broker_addresses = {}


def broker_addresses(namesrv):
    """Addresses of the brokers the name server knows. A broker keeps its
    address (also across a restart), so a list once found is kept."""
    if not _broker_addresses.get(namesrv):
        lines = _served(["brokers", namesrv], 120, "listing the brokers")
        _broker_addresses[namesrv] = [f[1] for f in lines if f[0] == "broker"]
    return list(_broker_addresses[namesrv])


def consumer_subscriptions(namesrv, group, timeout=120):
    """{topic: sub expression} of the consumer group's live connections, as
    the brokers hold them (the group's retry topic left out); {} while the
    group is not online. Asks each broker directly, so it does not wait for
    the group's retry topic to reach the name server."""
    subs = {}
    for addr in broker_addresses(namesrv):
        for f in _served(["consumers", namesrv, addr, group], timeout, f"the connections of {group}"):
            if f[0] == "sub" and not _text(f[1]).startswith("%RETRY%"):
                subs[_text(f[1])] = _text(f[2])
    return subs


def create_topic(namesrv, topic):
    """Creates `topic` on every broker (so a consumer finds its route at once)."""
    for addr in broker_addresses(namesrv):
        _served(["topic", namesrv, addr, topic], 120, f"making {topic}")
