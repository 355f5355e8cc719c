#!/usr/bin/env python3
"""Layer check: every #include of the front's sources points down.

The subsystems of src/ form one ordered list, lowest first. A file may
include headers of its own subsystem and of any subsystem below it, never of
one above. Inside a subsystem, a folder named in SUBLAYERS sits above the
subsystem's own files: src/mq/commands (one home per command) includes the
consumer machinery of src/mq, never the reverse. The project's RocketMQ
client (<rocketmq/...>) is included by mq only. Exits 1 and names every
offending line otherwise.
"""
import pathlib
import re
import sys

# Lowest first. role (what quarrin does differently) sits on top.
LAYERS = ["core", "log", "ledger", "events", "device", "mq", "shell", "app", "role"]

# Folders above the files of their subsystem: the files directly in the
# subsystem's folder may not include them.
SUBLAYERS = {"mq": ["commands"]}

# Subsystems that may include the RocketMQ client's headers.
MQCLIENT_USERS = {"mq"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def main(root: pathlib.Path) -> int:
    rank = {name: i for i, name in enumerate(LAYERS)}
    src = root / "src"
    errors = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        parts = path.relative_to(src).parts
        own = parts[0]
        own_sub = parts[1] if len(parts) > 2 else None
        if own not in rank:
            errors.append(f"{rel}: directory src/{own} is not in the layer list")
            continue
        for lineno, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(2)
            if target.startswith("."):
                # A relative path is judged by where it lands.
                landed = (path.parent / target).resolve()
                if src.resolve() in landed.parents:
                    target = landed.relative_to(src.resolve()).as_posix()
            top = target.split("/", 1)[0]
            if top == "rocketmq" and own not in MQCLIENT_USERS:
                errors.append(f"{rel}:{lineno}: {own} includes the RocketMQ client <{target}>; only mq may")
            elif m.group(1) == '"' and top in rank and rank[top] > rank[own]:
                errors.append(f"{rel}:{lineno}: {own} includes \"{target}\" of {top}, a higher layer")
            elif m.group(1) == '"' and top == own and own_sub is None:
                sub = target.split("/")[1] if target.count("/") >= 2 else None
                if sub in SUBLAYERS.get(own, []):
                    errors.append(f"{rel}:{lineno}: src/{own} includes \"{target}\" of src/{own}/{sub}, "
                                  "a folder above it")
    if errors:
        print("layer check failed (order, lowest first: " + " <- ".join(LAYERS) + ")")
        for e in errors:
            print("  " + e)
        return 1
    print("layer check passed: " + " <- ".join(LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)))
