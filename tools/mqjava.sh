#!/usr/bin/env bash
# RocketMQ's own Java client from the command line (see tools/java/velmora/tools/MqJava.java).
#
#   tools/mqjava.sh send    NAMESRV TOPIC TAG KEYS BODY         -> message id
#   tools/mqjava.sh sendfile NAMESRV TOPIC TAG GAP_MS FILE       -> number sent (a line of FILE each,
#                                                                   GAP_MS apart)
#   tools/mqjava.sh consume NAMESRV TOPIC GROUP COUNT TIMEOUT_S [TAG_EXPR]
#                                                               -> one body per line
#   tools/mqjava.sh bench   NAMESRV TOPIC COUNT BODY_SIZE       -> one JSON line
#   tools/mqjava.sh consumebench NAMESRV TOPIC GROUP COUNT THREADS [TIMEOUT_S]
#                                                               -> one JSON line
#   tools/mqjava.sh serve                                       sends and reads asked for on stdin, a
#                                                               line each (see MqServe.java); the
#                                                               process tests' client
#
# Only the program's own output goes to stdout; the client's log goes to
# $VELMORA_BROKER_STATE/logs/client (default /tmp/velmora-broker/logs/client).
# Rebalancing every second (not 20 s) lets a consumer started before its
# topic exists pick the topic up quickly.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CP="$(bash "$ROOT/tools/broker.sh" classpath)"
LOGDIR="${VELMORA_BROKER_STATE:-/tmp/velmora-broker}/logs/client"
mkdir -p "$LOGDIR"
# The JVM decodes its arguments with the locale's charset; under the C/POSIX
# locale (CI, cron) a UTF-8 body would arrive as question marks.
export LC_ALL=C.UTF-8
exec java -Xms64m -Xmx256m \
  -Djava.net.preferIPv4Stack=true \
  -Drocketmq.client.logRoot="$LOGDIR" -Drocketmq.client.logLevel=WARN \
  -Drmq.logback.configurationFile="$ROOT/tools/java/client-logback.xml" \
  -Drocketmq.client.rebalance.waitInterval=1000 \
  -Dvelmora.bench.warmup="${VELMORA_BENCH_WARMUP:-10000}" \
  -Dvelmora.bench.bodyFile="${VELMORA_BENCH_BODY_FILE:-}" \
  -cp "$CP" velmora.tools.MqJava "$@"
