#!/usr/bin/env bash
# Two tessvold builds against each other (X B Y ... in turn): SET_VOLUME and
# GET_VOLUME round trips and remote key to relay byte, each on its own
# simulated board and private lircd. For measuring a proposed change:
#   bench/compare_daemons.sh build-bench/tessvold /tmp/patched/build/tessvold
# Run scripts/bench once first: it builds the drivers into build-bench/bench.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 TESSVOLD_X TESSVOLD_Y" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
B=$top/build-bench/bench
w=$(mktemp -d /tmp/tessvol-compare.XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$w"
}
trap cleanup EXIT
sed -e "s|@STAMP@|$B/stamp|" -e "s|@LOG@|$w/cmd.log|" "$top/bench/lircrc.in" >"$w/lircrc"
for s in x y; do
    mkdir -p "$w/$s/board" "$w/$s/l"
    printf 14 >"$w/$s/state"
    lircd --options-file=/dev/null --nodaemon --allow-simulate --driver=file --device=/dev/null \
        --output="$w/$s/l/lircd" --pidfile="$w/$s/l/pid" --logfile="$w/$s/l/log" \
        "$top/bench/lircd.conf" </dev/null >/dev/null 2>&1 &
    pids+=($!)
done
sleep 0.5
bin=("$1" "$2")
i=0
for s in x y; do
    LIRC_SOCKET_PATH=$w/$s/l/lircd TESSVOLD_BOARD=sim:$w/$s/board TESSVOLD_STATE_FILE=$w/$s/state \
        TESSVOLD_SOCKET=$w/$s/tess "${bin[$i]}" -c "$top/bench/lircd.conf" "$w/lircrc" >/dev/null 2>&1 &
    pids+=($!)
    i=$((i + 1))
done
sleep 1
touch "$w/x/board/relay.log" "$w/y/board/relay.log"
show() { awk -v what="$1" '{ printf "%-4s X %6.1f us  Y %6.1f us  X/Y %.2f   (p99 %.1f / %.1f us)\n", what, $1 / 1000, $3 / 1000, $1 / $3, $2 / 1000, $4 / 1000 }'; }
for _ in 1 2 3; do
    "$B/bench_rpc" roundtrip "$w/x/tess" "$w/y/tess" 20 1000 SET_VOLUME=20 SET_VOLUME=21 | show SET
    "$B/bench_rpc" roundtrip "$w/x/tess" "$w/y/tess" 20 1000 GET_VOLUME | show GET
    "$B/bench_edge" lircd 300 "$w/x/l/lircd" "$w/x/board/relay.log" "$w/y/l/lircd" "$w/y/board/relay.log" \
        "0000000000010002 00 KEY_VOLUMEUP bench" "0000000000010003 00 KEY_VOLUMEDOWN bench" | show KEY
done
