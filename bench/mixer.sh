# shellcheck shell=bash disable=SC2154  # scripts/bench sets the variables
# The ALSA mixer's figures; sourced by scripts/bench, which defines row, us,
# ratio, start_tessvold and stop_pid, and $w, $B, $build, $top and $tessctl.
# A whole `amixer -D tessvol sset Master N` against `tessctl -c
# SET_VOLUME=N`, and the requests each amixer run sends.
bench_mixer() {
    echo "== ALSA mixer" >&2
    if ! command -v amixer >/dev/null; then
        row "ALSA mixer" "not measured: no amixer (alsa-utils)" "-" "-" "-" "-"
        return 0
    fi
    start_tessvold mixer -l
    local pid=$tv_pid sock=$w/mixer.sock conf=$w/mixer-alsa
    # This build's plugin through a configuration of its own, as the tests do.
    mkdir -p "$conf/alsa"
    echo "<$top/mixer/50-tessvol.conf>" >"$conf/alsa/asoundrc"
    local alsa=(env ALSA_PLUGIN_DIR="$build/mixer" XDG_CONFIG_HOME="$conf" HOME="$conf"
                TESSVOLD_SOCKET="$sock")
    local amixer am ap bm bp
    amixer=$(command -v amixer)
    read -r am ap bm bp < <("${alsa[@]}" "$B/bench_mixer" oneshot 300 \
        "$amixer" -q -D tessvol sset Master %V --- "$tessctl" -c SET_VOLUME=%V)
    row "one-shot amixer -D tessvol sset Master N vs tessctl -c SET_VOLUME=N, median" \
        "$(us "$am")" "$(us "$bm")" "$(ratio "$am" "$bm")" "(report)" "-"
    row "one-shot amixer -D tessvol sset Master N vs tessctl -c SET_VOLUME=N, p99" \
        "$(us "$ap")" "$(us "$bp")" "$(ratio "$ap" "$bp")" "(report)" "-"

    # What each run sends: the step is 21 after the runs above.
    local what n c
    for what in "sset Master 30" "sset Master 30" "sget Master" "sset Master mute" "cset numid=1 31"; do
        # shellcheck disable=SC2086  # the words of the command
        read -r n c < <("${alsa[@]}" "$B/bench_mixer" count "$sock" "$w/mixer-count.sock" \
            "$amixer" -q -D tessvol $what)
        row "requests of one amixer -D tessvol $what (connections)" "$n ($c)" \
            "about 11 (prototype, sset)" "-" "fewest" "-"
    done
    stop_pid "$pid"
}
