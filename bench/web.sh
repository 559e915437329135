# shellcheck shell=bash disable=SC2154  # scripts/bench sets the variables
# The web remote's figures, sourced by scripts/bench (which has the functions:
# run_rounds, emit_ratio, row, keep, start_tessvold ...): a change to its
# line on one of tessvol-web's event streams against the same change to a
# raw WATCH line; a POST /api/step to its relay byte against tessctl; what
# 100 open event streams cost in memory and in idle CPU.

# tessvol-web in front of the daemon NAME's socket, on a port the system
# picks: web_pid, web_port.
start_web() {
    local name=$1 port=
    printf 'port = 0\nsocket = %s\n' "$w/$name.sock" >"$w/$name-web.conf"
    "$build/tessvol-web" -c "$w/$name-web.conf" >"$w/$name-web.out" 2>&1 &
    web_pid=$!
    pids+=("$web_pid")
    for _ in $(seq 200); do
        port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$w/$name-web.out")
        [ -n "$port" ] && break
        sleep 0.05
    done
    web_port=$port
    [ -n "$web_port" ]
}

web_stream_round() {  # MODE ORDER
    on "$1" "$B/bench_web" stream "$2" "$rt_n" "$w/web.sock" "$web_port"
}

web_api_round() {  # MODE ORDER
    on "$1" env TESSVOLD_SOCKET="$w/web.sock" "$B/bench_web" api "$2" 30 "$web_port" \
        "$w/web/relay.log" "$tessctl" -c SET_STEP=%V
}

fig_web() {
    local stream_what="change to its line on a tessvol-web event stream, median (reference: the same change's raw WATCH line)"
    local api_what="POST /api/step on a fresh connection to the relay byte, median (reference: tessctl -c SET_STEP=N)"
    start_tessvold web -l
    local pid=$tv_pid mode
    if ! start_web web; then
        echo "tessvol-web did not start: $(cat "$w/web-web.out")" >>"$errors"
        not_measured web_stream - "$stream_what"
        stop_pid "$pid"
        return 0
    fi
    for mode in pinned free; do
        if run_rounds "$R/web-stream.$mode" $mode "$pid $web_pid" web_stream_round; then
            emit_ratio web_stream $mode "$stream_what" "$R/web-stream.$mode" 1 4 us - -
        else
            not_measured web_stream $mode "$stream_what"
        fi
        if run_rounds "$R/web-api.$mode" $mode "$pid $web_pid" web_api_round; then
            emit_ratio web_api $mode "$api_what" "$R/web-api.$mode" 1 4 us - -
        else
            not_measured web_api $mode "$api_what"
        fi
    done

    # 100 event streams: resident memory they add, then 5 s of idle.
    local before after cpu switched
    if read -r before after cpu switched < <("$B/bench_web" idle "$web_port" "$web_pid" 100 5 2>>"$errors"); then
        local kib=$((after - before))
        keep web_streams_kib - "$kib" "$kib" "$kib"
        row web_streams_kib - "resident memory that 100 open event streams add to tessvol-web" \
            "$kib kB" "-" "$kib" "$(goal_text web_streams_kib " kB")" "$(judge web_streams_kib "$kib")" - -
        keep web_idle_switches - "$switched" "$switched" "$switched"
        row web_idle_switches - "wake-ups (context switches, all threads) of tessvol-web over 5 s idle with 100 streams open" \
            "$switched (CPU $((cpu / 1000)) us)" "-" "$switched" "$(goal_text web_idle_switches "")" \
            "$(judge web_idle_switches "$switched")" - -
    else
        not_measured web_streams_kib - "resident memory of 100 open event streams"
    fi
    stop_pid "$web_pid"
    stop_pid "$pid"
}
