#!/usr/bin/env bash
# The test command: installs what is missing, checks that every include
# points down the layer order, that no two units include each other and that
# no clock is read outside the clock seam (scripts/check_layers.py, after its
# own self-test), builds (plain; with AddressSanitizer + UndefinedBehavior-
# Sanitizer, which build also holds the fuzz harnesses when clang is present;
# with ThreadSanitizer, from 4 cores; and clang's thread-safety analysis),
# runs the unit tests in each build and each fuzz harness for a few seconds, starts
# the local RocketMQ brokers, runs the integration and the process-level tests
# against them and the simulators, and stops the brokers. At its end it
# checks that no process it started is still running (brokers, simulators,
# velmora daemons, quarrin): one that is fails the run.
#
# It runs in three phases, so that no test shares the machine with a
# compiler (a timing test beside four builds measures the builds):
#   1. the four builds side by side;
#   2. the brokers starting (one per process-test worker: the programs under
#      test name their consumer group after their subdirectory, so two tests
#      at once on one broker would share a group) beside the fuzz runs, then
#      the unit tests of each build in turn;
#   3. the integration tests, then the process tests on several workers,
#      and the heavy ones (several cores each) after them, a few at a time.
# A background step's output is shown in one piece when it is joined. A
# failed plain build stops the run; any other failed step fails it at the end
# (a failed sanitizer build skips its tests). The table at the end gives
# each step's start, duration and CPU seconds (user + system of the processes
# it waited for: not the brokers, which outlive their starters).
#
#   VELMORA_BROKER_STATE   state dir of the broker this run starts (default
#                          /tmp/velmora-broker); the broker with access
#                          control gets "<that>-acl", the process-test
#                          workers' other brokers "<that>-w1", "<that>-w2"...
#   VELMORA_TEST_WORKERS   process-test workers (default 6; for the heavy
#                          ones, one per 4 cores)
#   VELMORA_BROKER_HEAP, VELMORA_NAMESRV_HEAP   the brokers' heaps (default
#                          384m and 128m)
#   FUZZ_SECONDS           time of each fuzz harness (default 4)
#   VELMORA_TSAN_UNIT      1: build with ThreadSanitizer and run the unit
#                          tests there; 0: skip both (default 1 from 4 cores)
#   VELMORA_PLAIN_UNIT_ALL 1: every unit test in the plain build too; 0: there
#                          only those the sanitizer build skipped (default 1
#                          from 4 cores)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

NPROC="$(nproc)"
# Tests run one build's at a time on every core. The four builds run side by
# side, each with every core but starting no new compiler while the load is
# above the cores (ninja -l): when one build ends, the others take its cores
# (with half the cores each, the largest build ran alone on half the machine
# at the end).
JOBS="$NPROC"
BUILD_JOBS="$NPROC"
NINJA_LOAD=(-- -l "$NPROC")
# The process tests mostly wait on the programs' timers and the devices'
# rounds (four workers kept two cores a quarter busy), so every machine runs
# six, each with a broker of its own.
WORKERS="${VELMORA_TEST_WORKERS:-6}"
# The brokers' heaps: what the tests' traffic needs, so six brokers fit a
# small machine's memory (a broker is otherwise about 0.7 GB resident).
export VELMORA_BROKER_HEAP="${VELMORA_BROKER_HEAP:-384m}" VELMORA_NAMESRV_HEAP="${VELMORA_NAMESRV_HEAP:-128m}"
# The heavy process tests (several cores each): one at a time per 4 cores.
HEAVY_WORKERS="$(( NPROC < 8 ? 1 : (NPROC / 4 < WORKERS ? NPROC / 4 : WORKERS) ))"
# The ThreadSanitizer build and its unit tests cost a fifth of a 2-core
# machine's hour (compiled once more, then the tests run 5-15 times slower):
# from 4 cores on they run, below that only when asked (VELMORA_TSAN_UNIT=1).
# The thread-safety check runs on every machine: an access to guarded data
# without its lock fails it there too.
TSAN_UNIT="${VELMORA_TSAN_UNIT:-$(( NPROC >= 4 ? 1 : 0 ))}"
# Likewise the plain build's unit tests, which the ASan/UBSan build runs
# too: below 4 cores only those the sanitizers skip run in the plain build.
PLAIN_UNIT_ALL="${VELMORA_PLAIN_UNIT_ALL:-$(( NPROC >= 4 ? 1 : 0 ))}"

# What the builds compile with. Full debug info doubles gcc's time per file
# and tells a test failure nothing the line tables do not: line tables only
# (-g1, -gline-tables-only), which every stack trace and sanitizer report
# needs. The sanitizer builds are at -O1, as fuzzing set-ups usually build;
# the plain build keeps -O2, which the timing tests measure.
PLAIN_FLAGS=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
TSAN_FLAGS=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
CLANG_SAN_FLAGS=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG"
                 -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG")

# Every process this run starts inherits this mark; scripts/leftovers.py
# finds by it whatever is still running at the end.
export VELMORA_TEST_RUN="$$-$(date +%s%N)"

LOGS="$(mktemp -d "${TMPDIR:-/tmp}/velmora-test.XXXXXX")"
TIMES="$LOGS/times"
: >"$TIMES"
T0=$SECONDS
declare -A BG_PID=()
FAILED=()

# timed NAME CMD...: runs CMD with errexit on (also a function of several
# commands), and notes when it began, how long it took and how it ended.
# Called with errexit off: in a condition (`timed ... ||`) bash would ignore
# errexit inside CMD.
timed() {
  local name="$1" t=$SECONDS rc cpu0 cpu1
  shift
  children_cpu cpu0
  (set -e; "$@")
  rc=$?
  children_cpu cpu1
  echo "$name $((t - T0)) $((SECONDS - t)) $rc $((cpu1 - cpu0))" >>"$TIMES"
  return "$rc"
}

# children_cpu VAR: sets VAR to the CPU seconds (user + system) of the
# processes this shell has waited for. Called in the shell itself, not in
# $(...): a subshell's `times` counts its own children only.
children_cpu() {
  local file="$LOGS/times.$BASHPID"
  times >"$file"
  printf -v "$1" '%s' "$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, a, "m"); s += a[1] * 60 + a[2] }
                                        printf "%d", s }' "$file")"
}

# fg NAME CMD...: a step in the foreground, its output as it comes.
fg() {
  local rc
  echo "=== $1"
  set +e
  timed "$@"
  rc=$?
  set -e
  if ((rc)); then
    echo "=== $1 FAILED"
    exit 1
  fi
}

# bg NAME CMD...: a step in the background, its output into a log of its own.
bg() {
  local name="$1"
  (set +e; timed "$@") >"$LOGS/$name.log" 2>&1 &
  BG_PID[$name]=$!
  echo "=== $name: started in the background"
}

# join NAME: waits for a background step and shows its output; a failure is
# reported here and fails the run at the end.
join() {
  local name="$1" rc=0
  wait "${BG_PID[$name]}" || rc=$?
  unset "BG_PID[$name]"
  echo "=== $name (ran in the background)"
  cat "$LOGS/$name.log"
  if ((rc)); then
    echo "=== $name FAILED"
    FAILED+=("$name")
  fi
}

# The pid and every process below it.
process_tree() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do process_tree "$child"; done
}

SUMMARY_SHOWN=0
summary() {
  SUMMARY_SHOWN=1
  echo "=== step timings (s)"
  awk '{ printf "  %-26s start %5d  took %5d  cpu %6d%s\n", $1, $2, $3, $5, ($4 == 0 ? "" : "  FAILED") }' "$TIMES"
  local cpu
  children_cpu cpu
  printf "  %-26s %11s %5d  cpu %6d\n" total "" "$((SECONDS - T0))" "$cpu"
}

STATE="$(realpath -m "${VELMORA_BROKER_STATE:-/tmp/velmora-broker}")"
export VELMORA_BROKER_STATE="$STATE"
# Worker 0 of the process tests uses the main broker (the integration tests
# are over by then); the others get one each.
WORKER_STATES=("$STATE")
for ((i = 1; i < WORKERS; i++)); do WORKER_STATES+=("$STATE-w$i"); done
BROKER_STARTED=0
ACL_BROKER_STARTED=0
# A broker that authenticates every request, in a state dir (and on ports) of
# its own, next to the plain one.
ACL_BROKER_STATE="$STATE-acl"
acl_broker() { VELMORA_BROKER_STATE="$ACL_BROKER_STATE" VELMORA_BROKER_ACL=1 bash tools/broker.sh "$@"; }
worker_broker() { local state="$1"; shift; VELMORA_BROKER_STATE="$state" bash tools/broker.sh "$@"; }
cleanup() {
  local name pids state
  # Steps still running when a foreground step failed: end them with all
  # their children.
  for name in "${!BG_PID[@]}"; do
    pids="$(process_tree "${BG_PID[$name]}")"
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    echo "=== $name stopped (a step before it failed); the end of its output:"
    tail -n 30 "$LOGS/$name.log" || true
  done
  wait 2>/dev/null || true
  [ "$SUMMARY_SHOWN" = 1 ] || summary
  stop_brokers
  rm -rf "$LOGS"
  # Last: the brokers are stopped by now, the tests' programs long since.
  if [ "$LEFTOVERS_CHECKED" = 0 ] && ! no_leftovers; then exit 1; fi
}
stop_brokers() {
  local state
  if [ "$ACL_BROKER_STARTED" = 1 ]; then acl_broker stop || true; fi
  ACL_BROKER_STARTED=0
  if [ "$BROKER_STARTED" = 1 ]; then
    for state in "${WORKER_STATES[@]}"; do worker_broker "$state" stop & done
    wait || true
  fi
  BROKER_STARTED=0
}
# Fails when a process this run started (a broker, a simulator, a velmora
# daemon, quarrin) still runs; it is listed and ended.
LEFTOVERS_CHECKED=0
no_leftovers() {
  LEFTOVERS_CHECKED=1
  if ! /usr/bin/python3 scripts/leftovers.py "$VELMORA_TEST_RUN"; then
    echo "=== FAILED: processes of this run left running"
    return 1
  fi
}
trap cleanup EXIT

bash scripts/install-deps.sh

layer_check() {
  python3 scripts/check_layers.py --self-test
  python3 scripts/check_layers.py
}
fg layer-check layer_check

# --- phase 1: the builds

HAVE_CLANG=0
if command -v clang++ >/dev/null; then HAVE_CLANG=1; fi

# The AddressSanitizer + UndefinedBehaviorSanitizer build. With clang it is
# also the fuzz build: everything is compiled once, with fuzzer coverage
# (-fsanitize=fuzzer-no-link, whose hooks cost the unit tests little), for
# both the unit tests and the harnesses; optimized, as the harnesses need.
sanitizer_build() {
  if [ "$HAVE_CLANG" = 1 ]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CLANG_SAN_FLAGS[@]}" -DVELMORA_SANITIZE=ON -DVELMORA_BENCH=OFF \
      -DVELMORA_FUZZ_HARNESSES=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=$ROOT/tests/fuzz/coverage_ignore.txt" \
      >/dev/null
  else
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BENCH=OFF >/dev/null
  fi
  # Only what runs here: the unit-test programs and the harnesses.
  local targets
  targets="$(ninja -C build-asan -t targets all | sed -n 's/^\(\(unit\|fuzz\)_[a-z0-9_]*\): phony$/\1/p')"
  # shellcheck disable=SC2086
  cmake --build build-asan -j "$BUILD_JOBS" --target $targets "${NINJA_LOAD[@]}"
}

# The ThreadSanitizer build: only the unit-test programs.
tsan_build() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${TSAN_FLAGS[@]}" -DVELMORA_TSAN=ON -DVELMORA_BENCH=OFF >/dev/null
  local targets
  targets="$(ninja -C build-tsan -t targets all | sed -n 's/^\(unit_[a-z0-9_]*\): phony$/\1/p')"
  # shellcheck disable=SC2086
  cmake --build build-tsan -j "$BUILD_JOBS" --target $targets "${NINJA_LOAD[@]}"
}

# The lock rules: the libraries checked by clang against libc++ (whose mutex
# and lock_guard are annotated) with -Werror=thread-safety; an access to
# guarded data without its lock fails. The analysis is part of the compiler's
# front end, so each file is compiled with -fsyntax-only: no object is made
# and nothing is linked or run.
thread_safety() {
  cmake -S . -B build-tsa -G Ninja -DVELMORA_THREAD_SAFETY=ON -DVELMORA_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  python3 scripts/syntax_only.py build-tsa front_role "$BUILD_JOBS"
}

plain_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${PLAIN_FLAGS[@]}" >/dev/null
  cmake --build build -j "$BUILD_JOBS" "${NINJA_LOAD[@]}"
}

bg asan-build sanitizer_build
if [ "$TSAN_UNIT" = 1 ]; then
  bg tsan-build tsan_build
else
  echo "=== ThreadSanitizer build and its unit tests skipped: $NPROC cores (VELMORA_TSAN_UNIT=1 runs them)"
fi
if [ "$HAVE_CLANG" = 1 ]; then
  bg thread-safety thread_safety
else
  echo "=== thread-safety build and fuzz harnesses skipped: clang++ not installed"
fi
fg build plain_build
for name in asan-build tsan-build thread-safety; do
  if [ -n "${BG_PID[$name]:-}" ]; then join "$name"; fi
done
# failed NAME: whether step NAME failed.
failed() { [[ " ${FAILED[*]} " == *" $1 "* ]]; }

# --- phase 2: the unit tests, one build at a time, and the fuzz runs

# step NAME CMD...: a test step in the foreground; its failure fails the run
# at the end.
step() {
  local rc
  echo "=== $1"
  set +e
  timed "$@"
  rc=$?
  set -e
  if ((rc)); then
    echo "=== $1 FAILED"
    FAILED+=("$1")
  fi
}

# The brokers start now, beside the fuzz runs (which measure no time): during
# the builds they would only take their share of the cores.
HAVE_BROKER=0
if [ -f tools/broker.sh ]; then
  HAVE_BROKER=1
  BROKER_STARTED=1
  bg broker-start bash tools/broker.sh start
  # One after the other, after the main one: brokers starting at the same
  # moment pick the same free ports and all but one must start again.
  worker_brokers() {
    local i t=$SECONDS
    until bash tools/broker.sh status >/dev/null 2>&1 || ((SECONDS - t > 300)); do sleep 1; done
    for ((i = 1; i < WORKERS; i++)); do worker_broker "${WORKER_STATES[$i]}" start; done
  }
  if ((WORKERS > 1)); then bg broker-start-workers worker_brokers; fi
fi

HAVE_ACL=0
if [ "$HAVE_BROKER" = 1 ] && ctest --test-dir build -N -R '^AclBroker\.' | grep -q "Total Tests: [1-9]"; then
  HAVE_ACL=1
  ACL_BROKER_STARTED=1
  bg acl-broker-start acl_broker start
fi

# The fuzz harnesses, each for a few seconds from its seeds (about half a
# minute for all on two cores); any crash, hang, leak or sanitizer report
# fails the run. A fixed seed keeps this step repeatable; longer runs of
# scripts/fuzz.sh (random seed) are what explore.
if [ "$HAVE_CLANG" = 1 ] && ! failed asan-build; then
  step fuzz env FUZZ_BUILD=build-asan FUZZ_FLAGS="-seed=1 ${FUZZ_FLAGS:-}" \
    bash scripts/fuzz.sh -t "${FUZZ_SECONDS:-4}" -j "$JOBS"
fi

# The unit tests measure time too: the brokers are up before they begin.
for name in broker-start broker-start-workers acl-broker-start; do
  if [ -n "${BG_PID[$name]:-}" ]; then join "$name"; fi
done

asan_unit() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -L unit --output-on-failure -j "$JOBS" 2>&1 | tee "$LOGS/asan-unit.out"
}
# The plain build's unit tests: all of them, or below 4 cores (and when the
# ASan/UBSan unit tests ran) only those the sanitizer build skipped (heap
# give-back, address-space limit, ...), as ctest named them there.
plain_unit() {
  local names=""
  if [ "$PLAIN_UNIT_ALL" != 1 ] && [ -s "$LOGS/asan-unit.out" ]; then
    names="$(sed -n 's/^.*Test *#[0-9]*: \([A-Za-z0-9_./]*\) \.*\*\*\*Skipped.*$/\1/p' "$LOGS/asan-unit.out" \
             | paste -sd'|')"
    if [ -z "$names" ]; then
      echo "the sanitizer build skipped no unit test: nothing more to run here"
      return 0
    fi
    echo "only the unit tests the sanitizer build skipped: ${names//|/, }"
    ctest --test-dir build -L unit -R "^(${names})\$" --output-on-failure -j "$JOBS"
    return
  fi
  ctest --test-dir build -L unit --output-on-failure -j "$JOBS"
}

# A failed build leaves nothing to test (it fails the run at the end); the
# other steps still run and show what they show.
if [ "$PLAIN_UNIT_ALL" = 1 ]; then
  step unit plain_unit
  if ! failed asan-build; then step asan-unit asan_unit; fi
else
  if ! failed asan-build; then step asan-unit asan_unit; fi
  step unit plain_unit
fi

# A data race, a lock used wrongly or a lock-order inversion between threads
# fails the test that shows it.
tsan_unit() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan -L unit --output-on-failure -j "$JOBS"
}
if [ "$TSAN_UNIT" = 1 ] && ! failed tsan-build; then step tsan-unit tsan_unit; fi

# --- phase 3: the integration and process tests

if [ "$HAVE_BROKER" = 1 ]; then
  if failed broker-start; then exit 1; fi
  # tools/broker.sh start writes the name-server address here.
  export VELMORA_NAMESRV="$(bash tools/broker.sh addr)"
fi

if ctest --test-dir build -N -L integration | grep -q "Total Tests: [1-9]"; then
  # One at a time: a test restarts the broker.
  step integration ctest --test-dir build -L integration --output-on-failure
fi

# The signed-request tests skip above (VELMORA_ACL_NAMESRV unset) and run here.
if [ "$HAVE_ACL" = 1 ]; then
  if ! failed acl-broker-start; then
    acl_integration() {
      VELMORA_ACL_NAMESRV="$(acl_broker addr)" ctest --test-dir build -R '^AclBroker\.' --output-on-failure
    }
    step integration-acl acl_integration
  fi
  acl_broker stop
  ACL_BROKER_STARTED=0
fi

if ls tests/process/test_*.py >/dev/null 2>&1; then
  # Several tests at once, each worker against a broker of its own (each test
  # also has its own ports, installation root and topic names); see
  # tests/process/conftest.py for how they are handed out.
  WORKER_NAMESRVS=()
  if [ "$HAVE_BROKER" = 1 ]; then
    if failed broker-start-workers; then exit 1; fi
    for state in "${WORKER_STATES[@]}"; do WORKER_NAMESRVS+=("$(worker_broker "$state" addr)"); done
  fi
  # process_tests N PYTEST-ARGS...: the process tests on N workers.
  process_tests() {
    local n="$1"
    shift
    env VELMORA_BUILD="$ROOT/build" \
      VELMORA_WORKER_NAMESRVS="${WORKER_NAMESRVS[*]}" VELMORA_WORKER_STATES="${WORKER_STATES[*]}" \
      /usr/bin/python3 -m pytest -q -p xdist -n "$n" --dist loadgroup --durations=15 "$@" tests/process
  }
  # The heavy tests (thousands of links, a storm, a large ledger) take
  # several cores each: they run after the others, a few at a time, so that
  # none of them takes the cores from a test that measures time.
  step "process(${WORKERS}-workers)" process_tests "$WORKERS" -m "not heavy"
  step "process-heavy(${HEAVY_WORKERS}-workers)" process_tests "$HEAVY_WORKERS" -m heavy
fi

stop_brokers
no_leftovers || FAILED+=(leftovers)

summary
if ((${#FAILED[@]})); then
  echo "=== FAILED: ${FAILED[*]}"
  exit 1
fi
echo "=== all steps passed"
