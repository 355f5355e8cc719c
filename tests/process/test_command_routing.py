"""Which commands a velmora takes: by the tag expression of each command's
subscription, from where its consumer group stands on the broker, and not
at all without its settings. Commands are sent as the platform sends them,
with the broker's own admin tool; what was executed is read back from the
reply topic.

Needs the local broker (VELMORA_NAMESRV)."""

import os
import signal
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from stack import DEFAULT_TERMINALS, Stack, namesrv, record, wait_for  # noqa: F401  (fixture)
from test_mq_commands import CommandStack, envelope, send_with_retry

ST01 = DEFAULT_TERMINALS[0]
KINDS = ("RT", "UD", "RC", "SET", "LOG")
TAGS = {"RT": "rt", "UD": "ud", "RC": "rc", "SET": "set", "LOG": "log"}


@pytest.fixture
def routed_stack(tmp_path, namesrv, velmora_bin):
    """routed_stack(tags={kind: expression}, velmora_args=(), before_start=fn)
    -> a CommandStack whose velmora runs with those subscription tags; the
    command topics exist before it starts, and `before_start(cs)` runs once
    they do."""
    stacks = []

    def start(tags=None, velmora_args=(), before_start=None):
        stack = Stack(tmp_path / f"stack{len(stacks)}", namesrv, terminals=(ST01,), velmora_args=velmora_args)
        for kind in KINDS:
            stack.names["RocketMq"][f"ConsumerTopic{kind}"] = kind
            stack.names["RocketMq"][f"ConsumerTag{kind}"] = (tags or {}).get(kind, TAGS[kind])
        inst = stack.names["inst"]
        with ThreadPoolExecutor(2) as pool:
            list(pool.map(lambda kind: send_with_retry(namesrv, f"{inst}_{kind}", "warmup", "", "{}"), KINDS))
        cs = CommandStack(stack, namesrv)
        stacks.append(stack)
        if before_start is not None:
            before_start(cs)
        stack.start()
        stack.velmora.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=90)
        return cs

    yield start
    for stack in stacks:
        stack.stop()


def send_tagged(cs, kind, tag, command):
    send_with_retry(cs.namesrv, f"{cs.inst}_{kind}", tag, "", envelope(command))


def log_command(guid):
    """A log command for ST01: answered at once with step 1, changes nothing
    that outlives the test."""
    return {"guid": guid, "code": "set_log", "processNo": 0, "id": ST01.id, "level": "terminal",
            "grade": "DEBUG", "logtype": "com", "frontType": "velmora"}


def process_log(cs, subdir="velmoraproc"):
    path = cs.stack.root.log_dir(subdir) / "process.log"
    return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""


@pytest.mark.parametrize("rt_tag", ["*", "rt||other"])
def test_a_command_goes_to_the_subscription_whose_expression_takes_its_tag(routed_stack, rt_tag):
    subdir = f"route{uuid.uuid4().hex[:8]}"   # a consumer group of its own: <subdir>0
    cs = routed_stack(tags={"RT": rt_tag}, velmora_args=("-d", subdir))
    assert f'[mqconsumerThread] 已订阅 Topic="{cs.inst}_RT", Tag="{rt_tag}"\n' in cs.velmora.output()
    assert cs.stack.wait_logged_in(60), cs.stack.diagnostics()

    guid = f"rt-{uuid.uuid4().hex[:8]}"
    send_tagged(cs, "RT", "rt", {"devSeries": ST01.id, "line": 1, "realData": True, "soeData": False,
                                 "limit": 1, "guid": guid})
    cs.wait_reply(guid, "收到三秒数据指令", "1")

    # The broker delivers only what a subscription's expression takes; what
    # comes on the group's own retry topic without its original topic is
    # taken by none: a WARN line in process.log names its topic and tag, and
    # nothing is executed.
    retry_topic = f"%RETRY%{subdir}0"
    send_with_retry(cs.namesrv, retry_topic, "rt", "", envelope({**log_command("untaken")}))
    line = f'topic="{retry_topic}", tag="rt"'
    wait_for(f"the WARN line of {line} in process.log",
             lambda: any("[WARN]" in entry and line in entry for entry in process_log(cs, subdir).splitlines()),
             90, cs.stack)
    # The "warmup" messages that made the command topics were stored before
    # the group's first start: it never sees them.
    assert 'tag="warmup"' not in process_log(cs, subdir)
    assert "warmup" not in cs.velmora.output()
    assert not [r for r in cs.replies() if r.get("guid") == "untaken"]


def test_a_new_group_skips_what_was_stored_before_and_a_restarted_one_executes_what_came_while_it_was_down(
        routed_stack):
    subdir = f"route{uuid.uuid4().hex[:8]}"   # a -d never used on this broker: a new consumer group

    def before_start(cs):
        send_tagged(cs, "LOG", "log", log_command("stored-before"))

    cs = routed_stack(velmora_args=("-d", subdir), before_start=before_start)
    send_tagged(cs, "LOG", "log", log_command("after-start"))
    cs.wait_reply("after-start", "收到实时日志指令", "1")

    # Down: an orderly stop (SIGTERM, waited for) commits where the group
    # stands.
    began = time.monotonic()
    os.kill(cs.velmora.daemon_pid(), signal.SIGTERM)
    wait_for("the orderly stop's end", lambda: not cs.velmora.daemon_pids(), 60, cs.stack)
    send_tagged(cs, "LOG", "log", log_command("while-down"))
    again = cs.stack.restart_velmora()
    again.wait_for("[mqconsumerThread] Consumer 已启动，等待消息...\n", timeout=90)
    cs.wait_reply("while-down", "收到实时日志指令", "1", timeout=90)
    answered = time.monotonic() - began

    replies = cs.replies()
    assert not [r for r in replies if r.get("guid") == "stored-before"], replies
    # Each executed once: the restart goes on from the committed offsets.
    for guid in ("after-start", "while-down"):
        assert len([r for r in replies if r.get("guid") == guid and r.get("step") == "1"]) == 1, (guid, replies)
    assert "stored-before" not in cs.velmora.output()
    record(f"new consumer group: the command stored before its first start not executed, the one after it "
           f"answered; a command sent while the process was down answered {answered:.1f} s after the stop began")


@pytest.mark.parametrize("cfg", [None, "", "\n; comments only\n[Flag]\n"], ids=["missing", "empty", "no-setting"])
def test_a_start_without_settings_is_refused_before_the_detach(install_root, start_velmora, cfg):
    if cfg is not None:
        install_root.write_cfg(text=cfg)
    run = start_velmora(install_root)
    assert run.launcher_status() == 1
    err = run.terminal_errors()
    assert f"【ERROR】{install_root.cfg_path} " in err, err
    assert "without its settings the process does not start" in err, err
    assert run.daemon_pids() == set()
    assert not (install_root.path / "run").exists()
