# shellcheck shell=bash disable=SC2154  # scripts/bench sets the variables
# The ALSA mixer's figures, sourced by scripts/bench (which has the functions:
# run_rounds, emit_ratio, row, start_tessvold ...): a whole
# `amixer -D tessvol sset Master N` against `tessctl -c SET_VOLUME=N`, and
# the requests each amixer run sends.

# This build's plugin through a configuration of its own, as the tests have it.
mixer_alsa_env() {
    local conf=$w/mixer-alsa
    mkdir -p "$conf/alsa"
    printf 'ctl_type.tessvol { lib "%s" }\n<%s>\n' "$build/mixer/libasound_module_ctl_tessvol.so" \
        "$top/mixer/50-tessvol.conf" >"$conf/alsa/asoundrc"
    mixer_env=(env XDG_CONFIG_HOME="$conf" HOME="$conf"
               TESSVOLD_SOCKET="$w/mixer.sock")
}

mixer_oneshot_round() {  # MODE ORDER
    on "$1" "${mixer_env[@]}" "$B/bench_mixer" oneshot "$2" 30 \
        "$(command -v amixer)" -q -D tessvol sset Master %V --- "$tessctl" -c SET_VOLUME=%V
}

fig_mixer() {
    local what="one-shot amixer -D tessvol sset Master N, median (reference: tessctl -c SET_VOLUME=N)"
    if ! command -v amixer >/dev/null; then
        echo "no amixer (alsa-utils)" >>"$errors"
        not_measured mixer_oneshot - "$what"
        return 0
    fi
    mixer_alsa_env
    start_tessvold mixer -l
    local pid=$tv_pid mode
    for mode in pinned free; do
        if run_rounds "$R/mixer.$mode" $mode "$pid" mixer_oneshot_round; then
            emit_ratio mixer_oneshot $mode "$what" "$R/mixer.$mode" 1 4 us - -
        else
            not_measured mixer_oneshot $mode "$what"
        fi
    done

    # What one run sends, counted by a proxy before the daemon; the step
    # is 20 or 21 after the rounds. The last two run muted (the one before
    # them mutes): a volume write is one request that sets, muted or not.
    local id cmd n c s label
    while read -r id cmd; do
        # shellcheck disable=SC2086  # the words of the command
        read -r n c s < <("${mixer_env[@]}" "$B/bench_mixer" count "$w/mixer.sock" \
            "$w/mixer-count.sock" amixer -q -D tessvol $cmd)
        label="amixer -D tessvol $cmd"
        [ "$id" != mixer_req_same ] || label="$label, the step set already"
        [ "$id" != mixer_set_muted ] || label="$label, muted"
        if [ "${id#mixer_set_}" != "$id" ]; then
            keep "$id" - "$s" "$s" "$s"
            row "$id" - "requests that set, of one $label" "$s" \
                "1 (tessctl -c)" "$s" "$(goal_text "$id" "")" "$(judge "$id" "$s")" - -
            continue
        fi
        keep "$id" - "$n" "$n" "$n"
        row "$id" - "requests of one $label (connections)" "$n ($c)" \
            "1 (tessctl -c)" "$n" "$(goal_text "$id" "")" "$(judge "$id" "$n")" - -
    done <<'EOF2'
mixer_req_sset sset Master 30
mixer_set_sset sset Master 31
mixer_req_same sset Master 31
mixer_req_sget sget Master
mixer_req_mute sset Master mute
mixer_set_muted sset Master 30
EOF2
    stop_pid "$pid"
}
