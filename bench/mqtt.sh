# shellcheck shell=bash disable=SC2154  # scripts/bench sets the variables
# The MQTT bridge's figures, sourced by scripts/bench (which has the
# functions: run_rounds, emit_ratio, row, keep, start_tessvold ...): an MQTT
# command to its relay byte, and a daemon change to its state message, each
# against the floor of one message through the same broker (a publisher's
# message to a subscriber); the bridge's wake-ups while idle.

mqtt_n=400  # samples of each side a round

# A private mosquitto on a port of its own and tessvol-mqtt in front of the
# daemon NAME's socket: mqtt_port, broker_pid, bridge_pid.
start_mqtt() {
    local name=$1 try
    for try in 1 2 3 4 5; do
        mqtt_port=$((20000 + RANDOM % 40000))
        printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" \
            >"$w/$name-broker.conf"
        [ "$(id -u)" -ne 0 ] || echo 'user root' >>"$w/$name-broker.conf"
        mosquitto -c "$w/$name-broker.conf" >"$w/$name-broker.out" 2>&1 &
        broker_pid=$!
        pids+=("$broker_pid")
        for _ in $(seq 100); do
            mosquitto_sub -p "$mqtt_port" -t x -W 1 -C 1 >/dev/null 2>&1
            [ $? -ne 27 ] && break  # 27: the time-out came, so it is connected
            sleep 0.05
        done
        kill -0 "$broker_pid" 2>/dev/null && break
        broker_pid=
    done
    [ -n "$broker_pid" ] || return 1
    printf '[broker]\nhost = 127.0.0.1\nport = %s\n[board]\nid = bench\nsocket = %s\n' \
        "$mqtt_port" "$w/$name.sock" >"$w/$name-mqtt.conf"
    chmod 600 "$w/$name-mqtt.conf"
    "$build/tessvol-mqtt" -c "$w/$name-mqtt.conf" >"$w/$name-mqtt.out" 2>&1 &
    bridge_pid=$!
    pids+=("$bridge_pid")
    for _ in $(seq 100); do
        [ "$(mosquitto_sub -p "$mqtt_port" -t tessvol/bench/availability -C 1 -W 2 2>/dev/null)" = online ] &&
            return 0
        sleep 0.05
    done
    return 1
}

mqtt_round() {  # MODE ORDER KIND
    on "$1" "$B/bench_mqtt" "$3" "$2" "$mqtt_n" "$mqtt_port" tessvol/bench "$w/mqtt/relay.log" \
        "$bridge_pid" "$w/mqtt.sock"
}

fig_mqtt() {
    local floor="a message through the same broker, publisher to subscriber"
    local floor_pub="the same, sent by a mosquitto_pub run"
    if ! command -v mosquitto >/dev/null || ! command -v mosquitto_pub >/dev/null; then
        echo "no mosquitto or mosquitto_pub (packages mosquitto, mosquitto-clients)" >>"$errors"
        not_measured mqtt_command_pub - "MQTT command to its relay byte"
        return 0
    fi
    start_tessvold mqtt -l
    local pid=$tv_pid mode id kind what
    if ! start_mqtt mqtt; then
        echo "tessvol-mqtt did not come online: $(cat "$w/mqtt-mqtt.out")" >>"$errors"
        not_measured mqtt_command_pub - "MQTT command to its relay byte"
        stop_pid "$pid"
        return 0
    fi
    for mode in pinned free; do
        while read -r id kind; do
            case $kind in
                command-pub) what="a mosquitto_pub run on step/set to its relay byte, median (reference: $floor_pub)" ;;
                state-pub) what="a daemon change (its relay byte) to its MQTT step message, median (reference: $floor_pub)" ;;
                command) what="MQTT step/set from a connected client to its relay byte, median (reference: $floor)" ;;
                state) what="a daemon change (its relay byte) to its MQTT step message, median (reference: $floor)" ;;
            esac
            if run_rounds "$R/$id.$mode" $mode "$pid $broker_pid $bridge_pid" mqtt_round "$kind"; then
                emit_ratio "$id" $mode "$what" "$R/$id.$mode" 1 4 us - -
            else
                not_measured "$id" $mode "$what"
            fi
        done <<'EOF2'
mqtt_command_pub command-pub
mqtt_state_pub state-pub
mqtt_command command
mqtt_state state
EOF2
    done

    # Idle: nothing but the keep-alive (60 s) may wake the bridge, once the
    # broker's last acknowledgements are in.
    local before after cpu0 cpu1
    sleep 1
    before=$(switches "$bridge_pid")
    cpu0=$(awk '{ print $14 + $15 }' "/proc/$bridge_pid/stat")
    sleep 5
    after=$(switches "$bridge_pid")
    cpu1=$(awk '{ print $14 + $15 }' "/proc/$bridge_pid/stat")
    local n=$((after - before))
    keep mqtt_idle_switches - "$n" "$n" "$n"
    row mqtt_idle_switches - "wake-ups (context switches, all threads) of tessvol-mqtt over 5 s idle, keep-alive 60 s" \
        "$n (CPU $((cpu1 - cpu0)) ticks)" "-" "$n" "$(goal_text mqtt_idle_switches "")" \
        "$(judge mqtt_idle_switches "$n")" - -
    stop_pid "$bridge_pid"
    stop_pid "$broker_pid"
    stop_pid "$pid"
}
