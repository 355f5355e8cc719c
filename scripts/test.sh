#!/usr/bin/env bash
# The test command: installs what is missing, checks that every include
# points down the layer order (scripts/check_layers.py), builds (plain and with
# AddressSanitizer + UndefinedBehaviorSanitizer), runs the unit tests in both
# builds, runs each fuzz harness for a few seconds (when clang is present),
# starts the local RocketMQ broker, runs the integration and the
# process-level tests against it and the simulators, and stops the broker.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

JOBS="$(( $(nproc) < 4 ? $(nproc) : 4 ))"
bash scripts/install-deps.sh

echo "=== layer check"
python3 scripts/check_layers.py

echo "=== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"

echo "=== build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS"

echo "=== unit tests"
ctest --test-dir build -L unit --output-on-failure -j "$JOBS"
echo "=== unit tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$JOBS"

# The fuzz harnesses, each for a few seconds from its seeds and what earlier
# runs found (about a minute for all); any crash, hang, leak or sanitizer
# report fails the run.
if command -v clang++ >/dev/null; then
  # A fixed seed keeps this step repeatable; longer runs of scripts/fuzz.sh
  # (random seed) are what explore.
  FUZZ_FLAGS="-seed=1 ${FUZZ_FLAGS:-}" bash scripts/fuzz.sh -t "${FUZZ_SECONDS:-4}" -j "$JOBS"
else
  echo "=== fuzz harnesses skipped: clang++ not installed"
fi

BROKER_STARTED=0
ACL_BROKER_STARTED=0
# A broker that authenticates every request, in a state dir (and on ports) of
# its own, next to the plain one.
ACL_BROKER_STATE=/tmp/velmora-broker-acl
acl_broker() { VELMORA_BROKER_STATE="$ACL_BROKER_STATE" VELMORA_BROKER_ACL=1 bash tools/broker.sh "$@"; }
stop_broker() {
  if [ "$ACL_BROKER_STARTED" = 1 ]; then acl_broker stop || true; fi
  if [ "$BROKER_STARTED" = 1 ]; then bash tools/broker.sh stop || true; fi
}
trap stop_broker EXIT

if [ -x tools/broker.sh ] || [ -f tools/broker.sh ]; then
  echo "=== local broker"
  bash tools/broker.sh start
  BROKER_STARTED=1
  # tools/broker.sh start writes the name-server address here.
  export VELMORA_NAMESRV="$(bash tools/broker.sh addr)"
fi

if ctest --test-dir build -N -L integration | grep -q "Total Tests: [1-9]"; then
  echo "=== integration tests"
  ctest --test-dir build -L integration --output-on-failure
fi

# The signed-request tests skip above (VELMORA_ACL_NAMESRV unset) and run here.
if ctest --test-dir build -N -R '^AclBroker\.' | grep -q "Total Tests: [1-9]"; then
  echo "=== integration tests against a broker with access control"
  ACL_BROKER_STARTED=1
  acl_broker start
  VELMORA_ACL_NAMESRV="$(acl_broker addr)" \
    ctest --test-dir build -R '^AclBroker\.' --output-on-failure
  acl_broker stop
  ACL_BROKER_STARTED=0
fi

if ls tests/process/test_*.py >/dev/null 2>&1; then
  echo "=== process-level tests"
  VELMORA_BUILD="$ROOT/build" /usr/bin/python3 -m pytest -q tests/process
fi
