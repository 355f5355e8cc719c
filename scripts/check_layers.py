#!/usr/bin/env python3
"""Layer check: every #include of the front's sources points down, no two
units include each other, and no code outside the clock seam reads a clock.

The subsystems of src/ form one ordered list, lowest first. A file may
include headers of its own subsystem and of any subsystem below it, never of
one above. Inside a subsystem, a folder named in SUBLAYERS sits above the
subsystem's own files: src/mq/commands (one home per command) includes the
consumer machinery of src/mq, never the reverse. The project's RocketMQ
client (<rocketmq/...>) is included by mq only.

Include loops: a unit is a file stem under src/ (events/event_cache is
event_cache.h and event_cache.cpp together). Unit A depends on unit B when a
file of A includes a header of B. A cycle of such dependencies (A -> B -> A,
or longer) is refused and printed with the include that makes each step.

Clock reads: every time read goes through process_clock() (src/core/clock.h),
so a test can put a clock of its own in. Outside src/core/clock.cpp, the
seam itself, a call of now() on a std::chrono clock (or an alias of one),
time(), clock(), gettimeofday(), clock_gettime(), timespec_get() or ftime()
is refused. A wait with a deadline needs no exception: it reads the seam and
waits for what is left (CondVar::wait_for), as core/worker_run does.
Comments and string literals are not code and are not read.

  scripts/check_layers.py [ROOT]       checks ROOT (default: this repository)
  scripts/check_layers.py --self-test  checks the checker on small trees

Exits 1 and names every offending line, loop or stale allow-list entry.
"""
import pathlib
import re
import sys
import tempfile

# Lowest first. role (what quarrin does differently) sits on top.
LAYERS = ["core", "log", "ledger", "events", "device", "mq", "shell", "app", "role"]

# Folders above the files of their subsystem: the files directly in the
# subsystem's folder may not include them.
SUBLAYERS = {"mq": ["commands"]}

# Subsystems that may include the RocketMQ client's headers.
MQCLIENT_USERS = {"mq"}

# Include loops let through, each written as the check prints it (from its
# smallest unit on, in the direction of the includes). Empty: every loop
# fails the check, and so does an entry whose loop is gone.
ALLOWED_LOOPS = []

# Clock reads outside the seam let through, counted per file. Empty: every
# read goes through process_clock(); more reads in a listed file fail the
# check, and so do fewer.
ALLOWED_CLOCK_READS = {}

# The clock seam: the one file that reads the system's clocks.
CLOCK_SEAM = "src/core/clock.cpp"

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CHRONO_CLOCKS = r"(?:steady_clock|system_clock|high_resolution_clock|utc_clock|tai_clock|gps_clock|file_clock)"
CLOCK_ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*(?:[\w:]+::)?" + CHRONO_CLOCKS + r"\s*;"
                         r"|\btypedef\s+(?:[\w:]+::)?" + CHRONO_CLOCKS + r"\s+(\w+)\s*;")
C_CLOCK_CALLS = re.compile(
    r"(?:\bstd\s*::\s*|(?<![\w.>:]))(?:::\s*)?"
    r"(?:(?:gettimeofday|clock_gettime|timespec_get|ftime)\s*\("
    r"|time\s*\(\s*(?:nullptr|NULL|0|&[^()]*)\s*\)"
    r"|clock\s*\(\s*\))")
# The longest loop list printed; a tangle past it is reported as one.
MAX_LOOPS = 100


def code_only(text: str, keep_strings: bool) -> str:
    """The text with comments (and, unless keep_strings, the inside of string
    and character literals) blanked out; line breaks stay, so line numbers
    hold."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        nxt = text[i + 1] if i + 1 < n else ""
        if c == "/" and nxt == "/":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and nxt == "*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and nxt == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            body = text[i:end]
            out.append(body if keep_strings else re.sub(r"[^\n]", " ", body))
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isdigit())):  # 60'000 is a number
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(text[i:j] if keep_strings else c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources(src: pathlib.Path):
    return [p for p in sorted(src.rglob("*")) if p.suffix in SOURCE_SUFFIXES and p.is_file()]


def unit_of(path: pathlib.Path, src: pathlib.Path) -> str:
    return path.relative_to(src).with_suffix("").as_posix()


def loops_of(edges):
    """Every elementary cycle of the graph {unit: {unit: where}}, each as a
    tuple starting at its smallest unit; at most MAX_LOOPS + 1 of them."""
    found = []
    nodes = sorted(edges)
    for start in nodes:
        stack = [(start, iter(sorted(edges.get(start, {}))))]
        path = [start]
        on_path = {start}
        while stack and len(found) <= MAX_LOOPS:
            node, it = stack[-1]
            nxt = next(it, None)
            if nxt is None:
                stack.pop()
                on_path.discard(path.pop())
            elif nxt == start:
                found.append(tuple(path))
            elif nxt > start and nxt not in on_path:
                path.append(nxt)
                on_path.add(nxt)
                stack.append((nxt, iter(sorted(edges.get(nxt, {})))))
    return found


def check(root: pathlib.Path, allowed_loops=ALLOWED_LOOPS, allowed_clock_reads=ALLOWED_CLOCK_READS):
    """The check's findings for the tree at root, one line each; none when it
    passes."""
    rank = {name: i for i, name in enumerate(LAYERS)}
    src = root / "src"
    files = sources(src)
    units = {unit_of(p, src) for p in files}
    errors = []
    edges = {}
    texts = {p: p.read_text(encoding="utf-8", errors="replace") for p in files}
    aliases = set()
    for text in texts.values():
        for m in CLOCK_ALIAS.finditer(code_only(text, keep_strings=False)):
            aliases.add(m.group(1) or m.group(2))
    clock_now = re.compile(r"(?:\b\w+\s*::\s*)*\b(?:" + "|".join([CHRONO_CLOCKS] + sorted(aliases)) + r")\s*::\s*now\s*\(")
    clock_reads = {}

    for path in files:
        rel = path.relative_to(root).as_posix()
        parts = path.relative_to(src).parts
        own = parts[0]
        own_sub = parts[1] if len(parts) > 2 else None
        if own not in rank:
            errors.append(f"{rel}: directory src/{own} is not in the layer list")
            continue
        unit = unit_of(path, src)
        for lineno, line in enumerate(code_only(texts[path], keep_strings=True).splitlines(), 1):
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
            included = pathlib.PurePosixPath(target).with_suffix("").as_posix()
            if included in units and included != unit:
                edges.setdefault(unit, {}).setdefault(included, f"{rel}:{lineno}")

        if rel != CLOCK_SEAM:
            code = code_only(texts[path], keep_strings=False)
            for lineno, line in enumerate(code.splitlines(), 1):
                for pattern in (clock_now, C_CLOCK_CALLS):
                    for m in pattern.finditer(line):
                        clock_reads.setdefault(rel, []).append(f"{rel}:{lineno}: {m.group(0).strip()}")

    loops = loops_of(edges)
    if len(loops) > MAX_LOOPS:
        errors.append(f"more than {MAX_LOOPS} include loops; the first ones follow")
    allowed = {tuple(loop) for loop in allowed_loops}
    for loop in loops[:MAX_LOOPS]:
        if loop in allowed:
            continue
        steps = [f"{edges[a][b]} includes {b}.h" for a, b in zip(loop, loop[1:] + loop[:1])]
        errors.append("include loop " + " -> ".join(loop + loop[:1]) + ": " + "; ".join(steps))
    for loop in sorted(allowed - set(loops)):
        errors.append("allowed include loop " + " -> ".join(loop + loop[:1]) +
                      " is gone: take it out of ALLOWED_LOOPS")

    for rel in sorted(set(clock_reads) | set(allowed_clock_reads)):
        reads = clock_reads.get(rel, [])
        allowed_n = allowed_clock_reads.get(rel, 0)
        if len(reads) > allowed_n:
            for r in reads:
                errors.append(f"{r}: a clock read outside the clock seam (use process_clock())"
                              + (f" [{rel} may have {allowed_n} for now]" if allowed_n else ""))
        elif len(reads) < allowed_n:
            errors.append(f"{rel}: {len(reads)} clock read(s) left, ALLOWED_CLOCK_READS says {allowed_n}: "
                          "lower the count")
    return errors


def main(root: pathlib.Path) -> int:
    errors = check(root)
    if errors:
        print("layer check failed (order, lowest first: " + " <- ".join(LAYERS) + ")")
        for e in errors:
            print("  " + e)
        return 1
    print("layer check passed: " + " <- ".join(LAYERS) +
          f"; no include loop or clock read outside the seam beyond the {len(ALLOWED_LOOPS)} loop(s) and "
          f"{sum(ALLOWED_CLOCK_READS.values())} read(s) still allowed")
    return 0


# Self-test cases: (what, files of a small tree, allowed loops, allowed clock
# reads, what each finding must contain; an empty list means the tree passes).
SELF_TESTS = [
    ("a tree without a fault passes; the seam reads clocks, comments and strings are not code",
     {"src/core/clock.cpp": "#include <ctime>\nlong f() { return std::chrono::steady_clock::now(), time(nullptr); }\n",
      "src/core/a.h": '#pragma once\n#include "core/clock.h"\n',
      "src/core/a.cpp": '#include "core/a.h"\n// steady_clock::now() once was here; time(nullptr) too\n'
                        'const char* s = "system_clock::now()";\n/* gettimeofday(&tv, 0) */\n'
                        'long g(Item& i) { return i.time(0) + x.clock() + process_time_t(); }\n',
      "src/log/b.cpp": '#include "core/a.h"\n#include "log/b.h"\n', "src/log/b.h": "#pragma once\n"},
     [], {}, []),
    ("an include upward and the RocketMQ client outside mq",
     {"src/core/a.cpp": '#include "log/b.h"\n#include <rocketmq/Message.h>\n', "src/log/b.h": ""},
     [], {}, ['src/core/a.cpp:1: core includes "log/b.h" of log', "src/core/a.cpp:2: core includes the RocketMQ"]),
    ("two units through their .cpp and .h, and three units round",
     {"src/core/a.h": '#include "core/b.h"\n', "src/core/a.cpp": '#include "core/a.h"\n',
      "src/core/b.h": "", "src/core/b.cpp": '#include "core/b.h"\n\n#include "core/a.h"\n',
      "src/log/x.h": '#include "log/y.h"\n', "src/log/y.cpp": '#include "log/z.h"\n',
      "src/log/z.h": '#include "log/x.h"\n'},
     [], {},
     ["include loop core/a -> core/b -> core/a: src/core/a.h:1 includes core/b.h; src/core/b.cpp:3 includes core/a.h",
      "include loop log/x -> log/y -> log/z -> log/x: src/log/x.h:1 includes log/y.h; "
      "src/log/y.cpp:1 includes log/z.h; src/log/z.h:1 includes log/x.h"]),
    ("an allowed loop passes; an allowed loop that is gone fails",
     {"src/core/a.h": '#include "core/b.h"\n', "src/core/b.h": '#include "core/a.h"\n'},
     [("core/a", "core/b"), ("core/b", "core/c")], {},
     ["allowed include loop core/b -> core/c -> core/b is gone"]),
    ("clock reads: chrono clocks, an alias of one, the C calls; each named with its line",
     {"src/core/clock.h": "using Clock2 = std::chrono::steady_clock;\n",
      "src/log/a.cpp": "auto t = std::chrono::system_clock::now();\nauto u = Clock2::now();\n"
                       "auto v = std::time(nullptr);\ngettimeofday(&tv, nullptr);\nclock_gettime(CLOCK_MONOTONIC, &ts);\n"
                       "time_t w = time(&w);\nlong c = clock();\nauto h = high_resolution_clock :: now ( );\n"
                       "auto d = 60'000 + std::chrono::steady_clock::now().time_since_epoch().count();\n"},
     [], {},
     ["src/log/a.cpp:1: std::chrono::system_clock::now(", "src/log/a.cpp:2: Clock2::now(",
      "src/log/a.cpp:3: std::time(nullptr)", "src/log/a.cpp:4: gettimeofday(", "src/log/a.cpp:5: clock_gettime(",
      "src/log/a.cpp:6: time(&w)", "src/log/a.cpp:7: clock()", "src/log/a.cpp:8: high_resolution_clock :: now (",
      "src/log/a.cpp:9: std::chrono::steady_clock::now("]),
    ("allowed clock reads: the count passes, one more or one fewer fails",
     {"src/log/a.cpp": "auto t = std::chrono::steady_clock::now();\n",
      "src/log/b.cpp": "auto t = std::chrono::steady_clock::now();\nauto u = std::chrono::steady_clock::now();\n",
      "src/log/c.cpp": "auto t = std::chrono::steady_clock::now();\nauto u = std::chrono::steady_clock::now();\n"},
     [], {"src/log/a.cpp": 2, "src/log/b.cpp": 1, "src/log/c.cpp": 2},
     ["src/log/a.cpp: 1 clock read(s) left, ALLOWED_CLOCK_READS says 2",
      "src/log/b.cpp:1: std::chrono::steady_clock::now(", "src/log/b.cpp:2: std::chrono::steady_clock::now("]),
]


def self_test() -> int:
    failed = 0
    for what, files, loops, reads, expected in SELF_TESTS:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for rel, text in files.items():
                (root / rel).parent.mkdir(parents=True, exist_ok=True)
                (root / rel).write_text(text)
            errors = check(root, loops, reads)
        missing = [e for e in expected if not any(e in line for line in errors)]
        extra = [line for line in errors if not any(e in line for e in expected)]
        if missing or extra:
            failed += 1
            print(f"self-test FAILED: {what}")
            for e in missing:
                print(f"  not reported: {e}")
            for e in extra:
                print(f"  reported without cause: {e}")
    print("layer check self-test " + ("failed" if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)))
