"""Talks to the local test broker with the broker's own Java admin tool, so
what velmora publishes is read, and what it receives is sent, by a client
other than its own.

    send(namesrv, topic, tags, keys, body)
    read(namesrv, topic) -> [StoredMessage(msg_id, queue_id, queue_offset, tags, keys, body, store_ms), ...]
"""

import os
import re
import subprocess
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


def admin(*args, timeout=120):
    # The client's own log goes beside the broker's, as tools/mqjava.sh keeps it.
    log_root = Path(os.environ.get("VELMORA_BROKER_STATE", "/tmp/velmora-broker")) / "logs" / "client"
    log_root.mkdir(parents=True, exist_ok=True)
    # A short-lived tool: the quick compiler alone halves its start-up work.
    cmd = ["java", "-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-Dfile.encoding=UTF-8",
           "-Dstdout.encoding=UTF-8", "-Dsun.stdout.encoding=UTF-8", f"-Drocketmq.client.logRoot={log_root}",
           f"-Drmq.logback.configurationFile={ROOT / 'tools' / 'java' / 'client-logback.xml'}",
           "-cp", classpath(), ADMIN_MAIN, *args]
    proc = subprocess.run(cmd, capture_output=True, timeout=timeout, cwd=log_root,
                          env={**os.environ, "LANG": "C.UTF-8"})
    out = proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")
    # The tool reports most failures as a stack trace and still exits 0.
    if "SubCommandException" in out or proc.returncode != 0:
        error = TopicMissing if "No topic route info in name server" in out else RuntimeError
        raise error(f"mqadmin {args[0]} failed ({proc.returncode}):\n"
                    + "\n".join(line for line in out.splitlines() if "|-" not in line)[-2000:])
    return out


def send(namesrv, topic, tags, keys, body):
    out = admin("sendMessage", "-n", namesrv, "-t", topic, "-c", tags, "-k", keys, "-p", body)
    assert "SEND_OK" in out, out


_PROPS = re.compile(r"properties=\{(.*?)\}, body=")


def _property(props, name):
    m = re.search(r"(?:^|, )" + re.escape(name) + r"=([^,]*)", props)
    return m.group(1) if m else ""


def read(namesrv, topic, timeout=120):
    """Every message stored in `topic`, queue by queue in offset order (one line
    each: bodies are compact JSON). A topic nobody has written to is empty."""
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


_BROKER_ADDR = re.compile(r"\s(\d+\.\d+\.\d+\.\d+:\d+)\s")


_broker_addresses = {}


def broker_addresses(namesrv):
    """Addresses of the brokers the name server knows. A broker keeps its
    address (also across a restart), so a list once found is kept."""
    if not _broker_addresses.get(namesrv):
        _broker_addresses[namesrv] = _BROKER_ADDR.findall(admin("clusterList", "-n", namesrv))
    return list(_broker_addresses[namesrv])


def consumer_subscriptions(namesrv, group, timeout=120):
    """{topic: sub expression} of the consumer group's live connections, as
    the brokers hold them (the group's retry topic left out); {} while the
    group is not online. Asks each broker directly, so it does not wait for
    the group's retry topic to reach the name server."""
    subs = {}
    for addr in broker_addresses(namesrv):
        try:
            out = admin("consumerConnection", "-n", namesrv, "-b", addr, "-g", group, timeout=timeout)
        except RuntimeError as e:
            if "not online" in str(e):
                continue
            raise
        subs.update(_subscription_table(out))
    return subs


def _subscription_table(out):
    """The rows of the table below "Below is subscription:" (topic, expression)."""
    rows = {}
    lines = out.splitlines()
    try:
        start = lines.index("Below is subscription:") + 2   # skip the column header
    except ValueError:
        return rows
    for line in lines[start:]:
        parts = line.split()
        if len(parts) != 2:
            break
        if not parts[0].startswith("%RETRY%"):
            rows[parts[0]] = parts[1]
    return rows


def create_topic(namesrv, topic):
    """Creates `topic` on every broker (so a consumer finds its route at once)."""
    for addr in broker_addresses(namesrv):
        admin("updateTopic", "-n", namesrv, "-b", addr, "-t", topic)
