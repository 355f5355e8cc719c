"""The long-lived Java client the tests send and read through sees what the
broker's admin tool sees."""

import uuid

import broker_tools
import pytest
from stack import namesrv  # noqa: F401  (fixture)


def test_what_is_sent_is_read_back_as_the_admin_tool_reads_it(namesrv):
    topic = f"tools_check_{uuid.uuid4().hex[:12]}"
    assert broker_tools.read(namesrv, topic) == []      # no route yet
    bodies = ['{"a":1}', '{"text":"电能质量 ü"}', "x" * 70000]
    for i, body in enumerate(bodies):
        broker_tools.send(namesrv, topic, f"tag{i}", f"key{i}", body)
    mine = broker_tools.read(namesrv, topic)
    assert sorted(m.body for m in mine) == sorted(bodies)
    assert {(m.tags, m.keys) for m in mine} == {(f"tag{i}", f"key{i}") for i in range(3)}
    assert all(m.store_ms > 0 for m in mine)
    def by_place(msgs):
        return sorted(msgs, key=lambda m: (m.queue_id, m.queue_offset))
    assert by_place(mine) == by_place(broker_tools.read_with_admin_tool(namesrv, topic))


def test_a_failed_request_raises_and_the_next_one_works(namesrv):
    with pytest.raises(AssertionError, match="send to"):
        broker_tools.send("127.0.0.1:1", "nowhere", "t", "k", "b", timeout=60)
    topic = f"tools_check_{uuid.uuid4().hex[:12]}"
    broker_tools.send(namesrv, topic, "t", "k", "after")
    assert [m.body for m in broker_tools.read(namesrv, topic)] == ["after"]
