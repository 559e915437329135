#!/usr/bin/env bash
# Two tessvold builds against each other, measured as scripts/bench measures
# (rounds in an order reversed every other one, all processes pinned to one
# CPU): SET_VOLUME and GET_VOLUME round trips and remote key to relay byte,
# each build on its own simulated board and private lircd. For measuring a
# proposed change:
#   bench/compare_daemons.sh build-bench/tessvold /tmp/patched/build/tessvold
# Prints per figure the median X/Y ratio over the rounds with its min-max,
# and the same for the daemons' CPU per request (schedstat).
# Run scripts/bench once first: it builds the drivers into build-bench/bench.
# TESSVOL_BENCH_CPU=N pins to CPU N (default 1); TESSVOL_BENCH_ROUNDS=N (9).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 TESSVOLD_X TESSVOLD_Y" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
B=$top/build-bench/bench
cpu=${TESSVOL_BENCH_CPU:-1}
rounds=${TESSVOL_BENCH_ROUNDS:-9}
w=$(mktemp -d /tmp/tessvol-compare.XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$w"
}
trap cleanup EXIT
sed -e "s|@STAMP@|$B/stamp|" -e "s|@LOG@|/dev/null|" "$top/bench/lircrc.in" >"$w/lircrc"
bin=("$1" "$2")
declare -A pid
i=0
for s in x y; do
    mkdir -p "$w/$s/board" "$w/$s/l"
    printf 14 >"$w/$s/state"
    taskset -c "$cpu" lircd --options-file=/dev/null --nodaemon --allow-simulate --driver=file \
        --device=/dev/null --output="$w/$s/l/lircd" --pidfile="$w/$s/l/pid" --logfile="$w/$s/l/log" \
        "$top/bench/lircd.conf" </dev/null >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$w/$s/l/lircd" ] && break; sleep 0.05; done
    LIRC_SOCKET_PATH=$w/$s/l/lircd TESSVOLD_BOARD=sim:$w/$s/board TESSVOLD_STATE_FILE=$w/$s/state \
        TESSVOLD_SOCKET=$w/$s/tess taskset -c "$cpu" "${bin[$i]}" -c "$top/bench/lircd.conf" "$w/lircrc" \
        >/dev/null 2>&1 &
    pids+=($!)
    pid[$s]=$!
    i=$((i + 1))
done
for s in x y; do
    for _ in $(seq 100); do TESSVOLD_SOCKET=$w/$s/tess "$top/build-bench/tessctl" -c GET_VOLUME >/dev/null 2>&1 && break; sleep 0.05; done
done
touch "$w/x/board/relay.log" "$w/y/board/relay.log"

# show WHAT: the median of the rounds' X/Y ratios (and of their CPU ratios)
show() {
    awk -v what="$1" '
        function isort(x, n,   i, j, t) {
            for (i = 2; i <= n; i++) { t = x[i]; for (j = i - 1; j >= 1 && x[j] > t; j--) x[j + 1] = x[j]; x[j + 1] = t }
        }
        { n++; r[n] = $1 / $4; c[n] = ($3 == "-" || $6 == 0) ? 0 : $3 / $6; x += $1; y += $4 }
        END {
            isort(r, n); isort(c, n); m = int(n / 2) + 1
            printf "%-4s X/Y %.2f (%.2f-%.2f)  CPU X/Y %.2f (%.2f-%.2f)  mean X %.1f us, Y %.1f us\n",
                what, r[m], r[1], r[n], c[m], c[1], c[n], x / n / 1000, y / n / 1000 }'
}
# run_rounds FUNC ARGS...: FUNC ORDER ARGS... once a round, ORDER ab and ba in turn
run_rounds() {
    local r order
    for ((r = 0; r < rounds; r++)); do
        order=ab
        [ $((r % 2)) -eq 1 ] && order=ba
        "$1" "$order" "${@:2}"
    done
}
rt() { taskset -c "$cpu" "$B/bench_rpc" round "$1" 4000 "$w/x/tess" "${pid[x]}" "$w/y/tess" "${pid[y]}" "${@:2}"; }
key() {
    taskset -c "$cpu" "$B/bench_edge" lircd "$1" 192 500 "$w/x/l/lircd" "$w/x/board/relay.log" "${pid[x]}" \
        "$w/y/l/lircd" "$w/y/board/relay.log" "${pid[y]}" \
        "0000000000010002 00 KEY_VOLUMEUP bench" "0000000000010003 00 KEY_VOLUMEDOWN bench"
}
run_rounds rt SET_VOLUME=20 SET_VOLUME=21 | show SET
run_rounds rt GET_VOLUME | show GET
run_rounds key | show KEY
