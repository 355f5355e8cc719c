#!/usr/bin/env bash
# RocketMQ's own Java client and our C++ client side by side against the same
# local broker: synchronous send (one producer thread) and the push consumer.
#
#   tools/mq_bench.sh [COUNT [BODY_SIZE | @FILE]]   defaults: 10000 sends of 1024 bytes
#
# @FILE sends that file's bytes as the body in both clients, e.g. a
# statistics message the front publishes (52 KB, so both clients compress
# it; the Java client at its zlib level 5):
#   tools/mq_bench.sh 2000 @tests/fixtures/mq/statistics_body.json
#
# Send: each round runs both clients, each in a fresh process that first makes
# VELMORA_BENCH_WARMUP unmeasured sends (default and minimum 10000: a JVM with
# fewer is still compiling and makes the C++ side look better than it is), then
# COUNT timed sends. Rounds alternate which client runs first.
#
# Push consumer: a fresh topic is loaded with VELMORA_BENCH_CONSUME_COUNT
# messages of BODY_SIZE bytes (default 50000); in each round a fresh group of
# each client takes the whole topic from its first offset with
# VELMORA_BENCH_CONSUME_THREADS consume threads (default 8). The figure is the
# steady rate, between the 10th and the 90th percent of the messages.
#
# VELMORA_BENCH_ROUNDS (default and minimum 3) rounds each; every round prints
# the ratio C++/Java of its pair, the end min/median/max of each column. For
# sends it also prints the ratio of the median latencies (Java/C++): on a
# shared machine a few sends held up by the scheduler move the rate of a
# run, much less its median.
# VELMORA_BENCH_PARTS: "send consume" (default), or one of them.
# Also: VELMORA_BENCH_TOPIC (send topic, default VelmoraBench), VELMORA_BUILD
# (build dir holding bench/bench_mq_send and bench/bench_mq_consume, default
# ./build), VELMORA_BROKER_STATE. The broker is started if it is not running,
# and stopped again afterwards only in that case.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
COUNT="${1:-10000}"
BODY_SIZE="${2:-1024}"
if [[ "$BODY_SIZE" == @* ]]; then
  VELMORA_BENCH_BODY_FILE="$(realpath "${BODY_SIZE#@}")"
  [ -s "$VELMORA_BENCH_BODY_FILE" ] || { echo "mq_bench: body file ${BODY_SIZE#@} is missing or empty" >&2; exit 2; }
  export VELMORA_BENCH_BODY_FILE
  BODY_SIZE="$(stat -c %s "$VELMORA_BENCH_BODY_FILE")"
fi
TOPIC="${VELMORA_BENCH_TOPIC:-VelmoraBench}"
BUILD="${VELMORA_BUILD:-$ROOT/build}"
SEND_BENCH="$BUILD/bench/bench_mq_send"
CONSUME_BENCH="$BUILD/bench/bench_mq_consume"
ROUNDS="${VELMORA_BENCH_ROUNDS:-3}"
CONSUME_COUNT="${VELMORA_BENCH_CONSUME_COUNT:-50000}"
CONSUME_THREADS="${VELMORA_BENCH_CONSUME_THREADS:-8}"
PARTS="${VELMORA_BENCH_PARTS:-send consume}"
export VELMORA_BENCH_WARMUP="${VELMORA_BENCH_WARMUP:-10000}"

die() { echo "mq_bench: $*" >&2; exit 2; }
for v in COUNT CONSUME_COUNT CONSUME_THREADS ROUNDS VELMORA_BENCH_WARMUP; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive number"
done
[[ "$BODY_SIZE" =~ ^[1-9][0-9]*$ ]] || die "BODY_SIZE must be a positive number"
[ "$ROUNDS" -ge 3 ] || die "at least 3 rounds (VELMORA_BENCH_ROUNDS)"
[ "$VELMORA_BENCH_WARMUP" -ge 10000 ] || die "at least 10000 warm-up sends (VELMORA_BENCH_WARMUP)"
for p in $PARTS; do [[ "$p" == send || "$p" == consume ]] || die "unknown part '$p' in VELMORA_BENCH_PARTS"; done
wants() { [[ " $PARTS " == *" $1 "* ]]; }
wants send && { [ -x "$SEND_BENCH" ] || die "$SEND_BENCH not built"; }
wants consume && { [ -x "$CONSUME_BENCH" ] || die "$CONSUME_BENCH not built"; }

STARTED=0
RESULTS="$(mktemp)"
cleanup() {
  rm -f "$RESULTS"
  if [ "$STARTED" = 1 ]; then bash "$ROOT/tools/broker.sh" stop || true; fi
}
trap cleanup EXIT
if ! bash "$ROOT/tools/broker.sh" status >/dev/null 2>&1; then
  bash "$ROOT/tools/broker.sh" start
  STARTED=1
fi
NAMESRV="$(bash "$ROOT/tools/broker.sh" addr)"
STAMP="$(date +%s)"

# Last line holding the JSON figures of a program's stdout.
json_line() { grep -E '^\{"client".*"msgs_per_s"' | tail -n 1 || true; }

# run_side PART ROUND CLIENT: one measured run; appends "PART ROUND CLIENT JSON".
run_side() {
  local part="$1" round="$2" client="$3" out err json
  err="$(mktemp)"
  case "$part/$client" in
    send/java) out="$(bash "$ROOT/tools/mqjava.sh" bench "$NAMESRV" "$TOPIC" "$COUNT" "$BODY_SIZE" 2>"$err" || true)" ;;
    send/cpp) out="$("$SEND_BENCH" "$NAMESRV" "$TOPIC" "$COUNT" "$BODY_SIZE" 2>"$err" || true)" ;;
    consume/java)
      out="$(bash "$ROOT/tools/mqjava.sh" consumebench "$NAMESRV" "$CONSUME_TOPIC" "velmora_bench_java_${STAMP}_$round" \
        "$CONSUME_COUNT" "$CONSUME_THREADS" 2>"$err" || true)" ;;
    consume/cpp)
      out="$("$CONSUME_BENCH" "$NAMESRV" "$CONSUME_TOPIC" "velmora_bench_cpp_${STAMP}_$round" \
        "$CONSUME_COUNT" "$CONSUME_THREADS" 2>"$err" || true)" ;;
  esac
  json="$(json_line <<<"$out")"
  if [ -z "$json" ]; then
    echo "mq_bench: $part round $round: $client printed no figures; its output:" >&2
    { echo "$out"; cat "$err"; } | tail -n 30 >&2
    rm -f "$err"
    return 1
  fi
  rm -f "$err"
  echo "  $json"
  echo "$part $round $client $json" >>"$RESULTS"
}

# rounds PART: ROUNDS pairs, alternating which client goes first.
rounds() {
  local part="$1" r
  for ((r = 1; r <= ROUNDS; r++)); do
    if ((r % 2 == 1)); then set -- java cpp; else set -- cpp java; fi
    echo "mq_bench: $part round $r ($1 first)"
    run_side "$part" "$r" "$1" && run_side "$part" "$r" "$2" || true
    python3 - "$RESULTS" "$part" "$r" <<'EOF'
import json, sys
path, part, rnd = sys.argv[1:]
runs = {}
for line in open(path):
    p, r, client, js = line.split(" ", 3)
    if p == part and r == rnd:
        runs[client] = json.loads(js)
key = "steady_msgs_per_s" if part == "consume" else "msgs_per_s"
if "cpp" in runs and "java" in runs:
    line = ("mq_bench: %s round %s: C++/Java %.2f (%.1f vs %.1f msgs/s)"
            % (part, rnd, runs["cpp"][key] / runs["java"][key], runs["cpp"][key], runs["java"][key]))
    if runs["cpp"].get("p50_ms") and runs["java"].get("p50_ms"):
        line += "; median latency Java/C++ %.2f (%.3f vs %.3f ms)" % (
            runs["java"]["p50_ms"] / runs["cpp"]["p50_ms"], runs["java"]["p50_ms"], runs["cpp"]["p50_ms"])
    print(line)
EOF
  done
}

if wants send; then
  echo "mq_bench: send: $ROUNDS rounds of $COUNT sync sends of $BODY_SIZE bytes to $TOPIC via $NAMESRV," \
    "each run after $VELMORA_BENCH_WARMUP warm-up sends"
  rounds send
fi

if wants consume; then
  CONSUME_TOPIC="VelmoraBenchConsume_$STAMP"
  echo "mq_bench: consume: loading $CONSUME_COUNT messages of $BODY_SIZE bytes into $CONSUME_TOPIC"
  if ! VELMORA_BENCH_WARMUP=0 "$SEND_BENCH" "$NAMESRV" "$CONSUME_TOPIC" "$CONSUME_COUNT" "$BODY_SIZE" 2>&1 |
      json_line | grep -q '"failures":0'; then
    die "loading $CONSUME_TOPIC failed"
  fi
  echo "mq_bench: consume: $ROUNDS rounds, a fresh group per run, $CONSUME_THREADS consume threads, from the first offset"
  rounds consume
fi

python3 - "$RESULTS" <<'EOF'
import json, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    part, rnd, client, js = line.split(" ", 3)
    rows.setdefault(part, {}).setdefault(rnd, {})[client] = json.loads(js)
def mmm(values):
    return "min %.1f / median %.1f / max %.1f" % (min(values), statistics.median(values), max(values))
def mmm2(values):
    return "min %.2f / median %.2f / max %.2f" % (min(values), statistics.median(values), max(values))
for part, key in (("send", "msgs_per_s"), ("consume", "steady_msgs_per_s")):
    pairs = [r for r in rows.get(part, {}).values() if "cpp" in r and "java" in r]
    if not pairs:
        continue
    cpp = [r["cpp"][key] for r in pairs]
    java = [r["java"][key] for r in pairs]
    ratio = [c / j for c, j in zip(cpp, java)]
    print("mq_bench: %s summary over %d pairs (msgs/s)" % (part, len(pairs)))
    print("  C++  %s" % mmm(cpp))
    print("  Java %s" % mmm(java))
    print("  C++/Java per pair %s" % mmm2(ratio))
    p50 = [r["java"]["p50_ms"] / r["cpp"]["p50_ms"] for r in pairs
           if r["cpp"].get("p50_ms") and r["java"].get("p50_ms")]
    if p50:
        print("  median latency Java/C++ per pair %s" % mmm2(p50))
EOF
