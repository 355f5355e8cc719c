#!/usr/bin/env bash
# The main job: the whole local stack. Installs what is missing, builds the
# two programs, starts the local RocketMQ name server and broker, then the web
# service simulator (serving a ledger of a few terminals), the device gateway
# simulator (playing those terminals) and velmora in a temporary installation
# root with a front.cfg pointing at all three, command topics of its own and
# the test shell on. It prints the installation root and the log
# directories, one line per terminal linking its ledger id, name, address
# and message id, the shell's port, each login, one line per statistics
# message saying whether its values are the ones the simulator served, one
# real-time command sent through the broker and the data it brings, and at
# the end a summary (terminals, messages, mismatches). After RUN_SECONDS
# (default 90) it stops everything (also on Ctrl-C or an error); it exits
# non-zero when a message did not match.
#
#   RUN_SECONDS     how long velmora runs (default 90; a statistics round
#                   starts about 20 s after a terminal logs in)
#   RUN_TERMINALS   simulated terminals (default 4), RUN_POINTS points each (2)
#   RUN_ROLES       quarrin roles to start beside velmora in the same root, comma-
#                   separated (e.g. cfg_stat_data,cfg_3s_data,cfg_soe_comtrade,
#                   cfg_recallhis_data; default none)
#   VELMORA_BROKER_STATE  the broker's state dir (default /tmp/velmora-run-broker,
#                   apart from the one scripts/test.sh uses)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
RUN_SECONDS="${RUN_SECONDS:-90}"
RUN_TERMINALS="${RUN_TERMINALS:-4}"
RUN_POINTS="${RUN_POINTS:-2}"
RUN_ROLES="${RUN_ROLES:-}"
export VELMORA_BROKER_STATE="${VELMORA_BROKER_STATE:-/tmp/velmora-run-broker}"
JOBS="$(( $(nproc) < 4 ? $(nproc) : 4 ))"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS" --target velmora quarrin

BROKER_STARTED=0
stop_broker() {
  if [ "$BROKER_STARTED" = 1 ]; then
    echo "=== stopping the broker"
    bash tools/broker.sh stop || true
  fi
}
trap stop_broker EXIT

echo "=== starting the local broker"
BROKER_STARTED=1
bash tools/broker.sh start
NAMESRV="$(bash tools/broker.sh addr)"
echo "name server $NAMESRV"

/usr/bin/python3 tests/process/local_run.py --namesrv "$NAMESRV" --seconds "$RUN_SECONDS" \
  --terminals "$RUN_TERMINALS" --points "$RUN_POINTS" --roles "$RUN_ROLES" &
STACK_PID=$!
# Ctrl-C or TERM ends the run through the Python side's own clean-up
# (velmora and the simulators); the broker goes when this script ends.
trap 'kill -TERM "$STACK_PID" 2>/dev/null || true' INT TERM
rc=0
while :; do
  wait "$STACK_PID" && rc=0 || rc=$?
  kill -0 "$STACK_PID" 2>/dev/null || break
done
exit "$rc"
