"""velmora against the local broker: what it publishes (heartbeats, shipped
log records) reaches the configured topics with the common tags and keys, and
commands sent to its subscribed topics reach their callbacks.

Runs only when VELMORA_NAMESRV names the local broker's name server."""

import json
import os
import uuid

import pytest

import broker_tools
from conftest import cfg_text
from websim_client import websim, websim_server  # noqa: F401  (fixtures)

NAMESRV = os.environ.get("VELMORA_NAMESRV", "")
pytestmark = pytest.mark.skipif(not NAMESRV, reason="VELMORA_NAMESRV not set (no local broker)")

PRODUCER_SECRET = "producer-secret-9f3a"
CONSUMER_SECRET = "consumer-secret-2b7c"


def front_cfg(names, sim):
    inst = names["inst"]
    settings = {
        "Flag": {"FrontInst": inst, "FrontIP": "127.0.0.1"},
        "Ledger": {"TerminalStatus": "[0,1]"},
        "Queue": {
            "QUEUE_TAG": "front_tag",
            "QUEUE_KEY": "front_key",
            "HisTopic": names["his"],
            "RTDataTopic": names["rt_data"],
        },
        "RocketMq": {
            "producer": f"P_{inst}",
            "Ipport": NAMESRV,
            "AccessKey": "front-access",
            "SecretKey": PRODUCER_SECRET,
            "ConsumerIpport": NAMESRV,
            "ConsumerAccessKey": "front-access",
            "ConsumerSecretKey": CONSUMER_SECRET,
            "ConsumerChannel": "",
            "Heart_Beat_Topic": names["heartbeat"],
            "LOGTopic": names["log"],
            "Topic_Reply_Topic": names["reply"],
            "ConsumerTopicRT": "RT",
            "ConsumerTagRT": "rt",
            "ConsumerTopicUD": "UD",
            "ConsumerTagUD": "ud",
            "ConsumerTopicRC": "RC",
            "ConsumerTagRC": "rc",
            "ConsumerTopicSET": "SET",
            "ConsumerTagSET": "set",
            "ConsumerTopicLOG": "LOG",
            "ConsumerTagLOG": "log",
            "Testflag": "0",
        },
    }
    return cfg_text(settings) + sim.front_cfg_http()


def wait_for_messages(topic, predicate, timeout=60.0):
    return broker_tools.wait_for_messages(NAMESRV, topic, predicate, timeout)


def envelope(command):
    return json.dumps({"messageBody": json.dumps(command, separators=(",", ":"))}, separators=(",", ":"))


def test_publishes_and_receives_through_the_broker(install_root, start_velmora, websim):
    tag = uuid.uuid4().hex[:8]
    inst = f"F{tag}"
    names = {
        "inst": inst,
        "heartbeat": f"HB_{tag}",
        "log": f"LOG_{tag}",
        "reply": f"REPLY_{tag}",
        "his": f"HIS_{tag}",
        "rt_data": f"RTD_{tag}",
    }
    install_root.write_cfg(text=front_cfg(names, websim))

    # The topics exist when velmora subscribes: a message of another tag makes
    # each. Stored before the process's group first started, they are not
    # for it.
    broker_tools.send(NAMESRV, f"{inst}_RT", "warmup", "", "{}")
    broker_tools.send(NAMESRV, f"{inst}_RC", "warmup", "", "{}")

    run = start_velmora(install_root)
    out = run.wait_for("[mqproducerThread] is running ...... \n", timeout=60)
    for topic, sub_tag in (("RT", "rt"), ("UD", "ud"), ("RC", "rc"), ("SET", "set"), ("LOG", "log")):
        assert f'[mqconsumerThread] 已订阅 Topic="{inst}_{topic}", Tag="{sub_tag}"\n' in out
    run.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=30)
    # Sent as soon as the consumer runs: they may arrive while velmora is
    # still initialising, and must then come back later.
    rt_body = envelope({"devSeries": "T001", "line": 1, "realData": True, "soeData": False, "limit": 1})
    rc_body = envelope({"guid": f"g-{tag}", "data": []})
    broker_tools.send(NAMESRV, f"{inst}_RT", "rt", "key-rt", rt_body)
    broker_tools.send(NAMESRV, f"{inst}_RC", "rc", "", rc_body)
    run.wait_for(f"[RocketMQProducer] 消息发送成功. Topic={names['heartbeat']}, MsgID=", timeout=30)
    run.wait_for(f"[RocketMQProducer] 消息发送成功. Topic={names['log']}, MsgID=", timeout=30)

    out = run.wait_for(f"rtdata Callback received message: {rt_body}\nMessage Key: key-rt\n", timeout=90)
    out = run.wait_for(f"recall Callback received message: {rc_body}\nMessage Key: N/A\n", timeout=90)
    assert "myMessageCallbackrecall\n" in out

    heartbeats = wait_for_messages(names["heartbeat"], lambda m: True)
    assert heartbeats, "no heartbeat on the heartbeat topic"
    hb = heartbeats[0]
    assert (hb.tags, hb.keys) == ("front_tag", "front_key")
    assert hb.body == json.dumps({"frontType": "velmora", "nodeId": inst, "processNo": 0, "status": "1"},
                                 separators=(",", ":"))

    records = wait_for_messages(names["log"], lambda m: "进程级日志初始化完毕" in m.body)
    assert records, "the start-up warning was not shipped to the log topic"
    record = json.loads(records[0].body)
    assert record["nodeId"] == inst and record["grade"] == "WARN"
    assert (records[0].tags, records[0].keys) == ("front_tag", "front_key")

    # Each command was handled once, after the process was ready.
    final = run.output()
    assert final.count("rtdata Callback received message: ") == 1
    assert final.count("recall Callback received message: ") == 1
    for secret in (PRODUCER_SECRET, CONSUMER_SECRET):
        assert secret not in final and secret not in run.errors()
