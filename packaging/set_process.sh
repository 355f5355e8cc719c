#!/bin/sh
# set_process.sh ACTION COUNT TARGET: the process script of an installation
# (a sample: adapt it to how your server runs the front).
#
# The front starts it as
#     /bin/sh <root>/bin/set_process.sh ACTION COUNT TARGET
# from its working directory, with
#     ACTION  reset: run COUNT processes of each program, restarting all of them
#             add:   run COUNT processes, starting only those not running yet
#     COUNT   1 to 9
#     TARGET  velmora, stat, recall or all: the programs concerned
#             (velmora: velmora; stat, recall: quarrin; all: both)
# and reads its exit status:
#     0  done
#     2  arguments refused
#     3  etc/runtime.cf could not be written
#     4  no service manager to start the processes with (runtime.cf is written)
#     5  the service manager refused
#
# What this sample does: it writes the process list etc/runtime.cf for COUNT
# processes ("velmora -s i_COUNT" and "quarrin -d <role> -s i_COUNT" lines,
# i = 1..COUNT; the statistics role's lines are what the front compares with
# the ledger's process count) and has systemd run exactly those instances of
# the velmora@ and quarrin@ units (packaging/systemd). The jobs are queued
# (--no-block): the process that started this script may be one of those
# restarted, and this script must end before that.
set -u

ACTION="${1:-}"
COUNT="${2:-}"
TARGET="${3:-}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ROLES="cfg_stat_data cfg_3s_data cfg_soe_comtrade cfg_recallhis_data"

say() { echo "set_process.sh: $*" >&2; }

case "$ACTION" in reset | add) ;; *) say "action must be reset or add, not \"$ACTION\""; exit 2 ;; esac
case "$COUNT" in [1-9]) ;; *) say "count must be 1 to 9, not \"$COUNT\""; exit 2 ;; esac
case "$TARGET" in
  velmora) PROGRAMS="velmora" ;;
  stat | recall) PROGRAMS="quarrin" ;;
  all) PROGRAMS="velmora quarrin" ;;
  *) say "target must be velmora, stat, recall or all, not \"$TARGET\""; exit 2 ;;
esac

# The units of the processes wanted, one per line.
wanted_units() {
  i=1
  while [ "$i" -le "$COUNT" ]; do
    for program in $PROGRAMS; do
      if [ "$program" = velmora ]; then
        echo "velmora@${i}_${COUNT}.service"
      else
        for role in $ROLES; do echo "quarrin@${role}-${i}_${COUNT}.service"; done
      fi
    done
    i=$((i + 1))
  done
}

# The process list, replaced in one rename so the front never reads half of it.
list="$ROOT/etc/runtime.cf"
tmp="$list.tmp.$$"
{
  echo "# written by set_process.sh $ACTION $COUNT $TARGET"
  i=1
  while [ "$i" -le "$COUNT" ]; do
    echo "velmora -s ${i}_${COUNT}"
    for role in $ROLES; do echo "quarrin -d $role -s ${i}_${COUNT}"; done
    i=$((i + 1))
  done
} >"$tmp" && mv -f "$tmp" "$list" || { rm -f "$tmp"; say "cannot write $list"; exit 3; }

if ! command -v systemctl >/dev/null 2>&1 || [ ! -d /run/systemd/system ]; then
  say "no systemd here: $list lists the processes to run; start them yourself"
  exit 4
fi

wanted="$(wanted_units)"
# Instances of these programs that are running but no longer wanted.
unwanted=""
for program in $PROGRAMS; do
  for unit in $(systemctl list-units --plain --no-legend --state=active "$program@*.service" | awk '{ print $1 }'); do
    echo "$wanted" | grep -qxF "$unit" || unwanted="$unwanted $unit"
  done
done

if [ -n "$unwanted" ]; then
  # shellcheck disable=SC2086
  systemctl --no-block stop $unwanted || { say "systemctl stop failed"; exit 5; }
fi
if [ "$ACTION" = reset ]; then verb=restart; else verb=start; fi
# shellcheck disable=SC2086
systemctl --no-block "$verb" $wanted || { say "systemctl $verb failed"; exit 5; }
exit 0
