#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (clang, in build-fuzz) and runs
# them side by side; fails when any of them finds a crash, a hang, a leak, an
# out-of-memory or a sanitizer report.
#
#   scripts/fuzz.sh [-t SECONDS | -r RUNS] [-j JOBS] [NAME...]
#     -t  time per harness (default 8 s)
#     -r  executions per harness instead of a time
#     -j  harnesses run at once (default: up to 4)
#     NAME  harnesses to run (the names in tests/fuzz/CMakeLists.txt); default all
#   FUZZ_FLAGS  extra libFuzzer flags, e.g. FUZZ_FLAGS="-fork=4 -ignore_crashes=1"
#   FUZZ_TMPDIR  where the harnesses' scratch files go (default /dev/shm)
#   FUZZ_BUILD  a build directory that already holds the harnesses (default:
#               build-fuzz, configured here with -DVELMORA_FUZZ=ON)
#
# The seeds in tests/fuzz/NAME/corpus are only read; the inputs a run finds
# are kept in build-fuzz/fuzz-corpus/NAME and reused by the next run. A crash
# leaves its input in build-fuzz/fuzz-artifacts/ and the run's output in
# build-fuzz/fuzz-logs/NAME.log. Replay one input with the console on:
#   FUZZ_VERBOSE=1 build-fuzz/tests/fuzz/fuzz_NAME build-fuzz/fuzz-artifacts/crash-...
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

SECONDS_EACH=8
RUNS=""
JOBS="$(( $(nproc) < 4 ? $(nproc) : 4 ))"
while getopts "t:r:j:" opt; do
  case "$opt" in
    t) SECONDS_EACH="$OPTARG" ;;
    r) RUNS="$OPTARG" ;;
    j) JOBS="$OPTARG" ;;
    *) sed -n '2,20p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# FUZZ_BUILD names a build that already has the harnesses (the test
# command's sanitizer build); it is brought up to date, not configured.
BUILD="${FUZZ_BUILD:-build-fuzz}"
if [ -z "${FUZZ_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$BUILD" -j "$JOBS"
else
  mapfile -t HARNESSES < "$BUILD/fuzz_harnesses.txt"
  cmake --build "$BUILD" -j "$JOBS" --target "${HARNESSES[@]/#/fuzz_}"
fi

if (($#)); then
  NAMES=("$@")
else
  mapfile -t NAMES < "$BUILD/fuzz_harnesses.txt"
fi

# Harnesses that write files (recall, trigger, ledger-update) and libFuzzer's
# fork mode work in TMPDIR; on a disk that costs ten times the run time in
# journal waits, so they use memory when the machine offers it.
if [ -z "${FUZZ_TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then FUZZ_TMPDIR=/dev/shm; fi
[ -n "${FUZZ_TMPDIR:-}" ] && export TMPDIR="$FUZZ_TMPDIR"

mkdir -p "$BUILD/fuzz-logs" "$BUILD/fuzz-artifacts"
STAMP="$BUILD/fuzz-logs/.started"
touch "$STAMP"
if [ -n "$RUNS" ]; then LIMIT=(-runs="$RUNS"); else LIMIT=(-max_total_time="$SECONDS_EACH"); fi

run_one() {
  local name="$1" exe="$BUILD/tests/fuzz/fuzz_$1" seeds="tests/fuzz/$1/corpus"
  local found="$BUILD/fuzz-corpus/$1" flags=()
  [ -x "$exe" ] || { echo "fuzz: no harness $name" > "$BUILD/fuzz-logs/$name.log"; return 1; }
  mkdir -p "$found"
  [ -f "tests/fuzz/$name/dict" ] && flags+=(-dict="tests/fuzz/$name/dict")
  # -timeout: one input running longer than 10 s counts as a hang.
  # -close_fd_mask=3: the product's console output is dropped; libFuzzer and
  # the sanitizers still report on the original standard error.
  # shellcheck disable=SC2086
  "$exe" "${LIMIT[@]}" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$BUILD/fuzz-artifacts/$name-" "${flags[@]}" ${FUZZ_FLAGS:-} \
    "$found" "$seeds" > "$BUILD/fuzz-logs/$name.log" 2>&1
}

echo "=== fuzzing ${#NAMES[@]} harnesses (${RUNS:+$RUNS runs}${RUNS:-${SECONDS_EACH} s} each, $JOBS at a time)"
declare -A PID
failed=()
running=0
for name in "${NAMES[@]}"; do
  while ((running >= JOBS)); do wait -n || true; running=$(jobs -rp | wc -l); done
  run_one "$name" &
  PID[$name]=$!
  running=$(jobs -rp | wc -l)
done
for name in "${NAMES[@]}"; do
  log="$BUILD/fuzz-logs/$name.log"
  status=0
  wait "${PID[$name]}" || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  # Fork mode (-fork=N) prints its counts on status lines only.
  [ -n "$runs" ] || runs="$(grep -aoE '^#[0-9]+' "$log" | tail -1 | tr -d '#')"
  # With -ignore_crashes a run ends well after a fault; its input tells.
  new_faults="$(find "$BUILD/fuzz-artifacts" -name "$name-*" -newer "$STAMP" | wc -l)"
  if ((status == 0 && new_faults == 0)); then
    echo "fuzz_$name: ${runs:-?} executions, no fault"
  else
    failed+=("$name")
    echo "fuzz_$name: FAULT after ${runs:-?} executions (log: $log)"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*runtime error|Test unit written|.*ERROR: libFuzzer)" "$log" | head -8 | sed 's/^/    /'
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: faults found by ${failed[*]}"
  exit 1
fi
echo "fuzz: every harness ran without a fault"
