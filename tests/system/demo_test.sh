#!/usr/bin/env bash
# scripts/demo run after run in one directory, as a user repeats it: it
# starts on the leftovers of a demo killed outright, refuses a second demo in
# the same directory without touching the first, stops on Ctrl-C (SIGINT to
# its process group) and on SIGTERM, and names the stored step; its ALSA
# mixer lines (amixer, and mpc on the demo's own MPD) work as printed; a
# demo whose daemon fails ends with its status.
#   tests/system/demo_test.sh BUILD_DIR      (BUILD_DIR holds tessvold and tessctl)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)

dir=$(mktemp -d "${TMPDIR:-/tmp}/tessvol-demo-test.XXXXXX")
demo=$dir/demo
export TESSVOL_DEMO_DIR=$demo TESSVOL_DEMO_BUILD=$build TESSVOLD_SOCKET=$dir/tess

demo_pid=
finish() {
    if [ -n "$demo_pid" ]; then
        kill -KILL -- "-$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap finish EXIT

fail() {
    echo "FAILED: $*" >&2
    if [ -f "$dir/out" ]; then sed 's/^/  | /' "$dir/out" >&2; fi
    exit 1
}

ctl() { timeout 10 "$build/tessctl" -c "$1" 2>/dev/null; }

# wait_for CONDITION...: up to 10 seconds.
wait_for() {
    for _ in $(seq 200); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# Nothing of the demo runs any more: no process of its session but zombies
# (lircd leaves a child for init to reap).
# shellcheck disable=SC2009  # the state column: zombies do not count
group_gone() { ! ps -o stat= -s "$demo_pid" | grep -qv '^Z'; }

answers_or_ended() { ctl GET_VOLUME >/dev/null || ! kill -0 "$demo_pid" 2>/dev/null; }

# In a process group of its own, as from a terminal; returns once the
# daemon answers.
start_demo() {
    setsid "$top/scripts/demo" >"$dir/out" 2>&1 </dev/null &
    demo_pid=$!
    wait_for answers_or_ended || true
    ctl GET_VOLUME >/dev/null || fail "$1: the demo's daemon does not answer"
}

# stop_demo RUN INT|TERM STEP: Ctrl-C reaches the whole group, SIGTERM only
# the script.
stop_demo() {
    if [ "$2" = INT ]; then kill -INT -- "-$demo_pid"; else kill -TERM "$demo_pid"; fi
    wait_for group_gone || fail "$1: the demo did not stop on SIG$2"
    local status=0
    wait "$demo_pid" || status=$?
    demo_pid=
    [ "$status" -eq 0 ] || fail "$1: the demo ended with status $status on SIG$2"
    local want last
    want="tessvold exited with status 0; stored step: $(printf %x "$3") (step $3)"
    last=$(tail -n 1 "$dir/out")
    [ "$last" = "$want" ] || fail "$1: closing line '$last', want '$want'"
    for f in lircd lircd.pid board/fail-setup; do
        [ ! -e "$demo/$f" ] || fail "$1: $demo/$f is left after the demo"
    done
}

# Killed outright, a demo leaves its lircd socket and pid file; fault files
# left from playing with the board would break the next one too.
start_demo "killed demo"
{
    kill -KILL -- "-$demo_pid"
    wait_for group_gone || fail "killed demo: still running"
    wait "$demo_pid" || true
} 2>/dev/null
demo_pid=
[ -S "$demo/lircd" ] || fail "killed demo: no lircd socket left to start on"
touch "$demo/board/fail-setup" "$demo/board/fail-write"

expect=31
for run in $(seq 10); do
    start_demo "run $run"
    got=$(ctl GET_VOLUME)
    [ "$got" = "$expect" ] || fail "run $run: starts at step $got, not the stored $expect"
    step=$((run * 6))
    [ "$(ctl SET_VOLUME=$step)" = SUCCESS ] || fail "run $run: SET_VOLUME=$step"
    byte=$(tail -n 1 "$demo/board/relay.log" | cut -d' ' -f2)
    [ "$byte" = "$(printf %02x $((255 - step)))" ] || fail "run $run: relay byte $byte for $step"

    if [ "$run" -eq 1 ] && grep -q '^The ALSA mixer' "$dir/out"; then
        # The mixer lines work as printed: amixer moves the relays, and the
        # demo's own MPD (when mpd is installed) has its mixer on them.
        alsa_env=$(sed -n 's/.*in that terminal first: export \(.*\)):$/\1/p' "$dir/out")
        [ -n "$alsa_env" ] || fail "mixer: no environment shown"
        # shellcheck disable=SC2086  # the variable assignments, as a user pastes them
        env $alsa_env timeout 10 amixer -D tessvol sset Master 44 >/dev/null ||
            fail "mixer: amixer -D tessvol sset Master 44 failed"
        [ "$(ctl GET_VOLUME)" = 44 ] || fail "mixer: amixer did not set step 44"
        mpc_line=$(grep -o 'MPD_HOST=[^ ]* mpc volume 50' "$dir/out" || true)
        if [ -n "$mpc_line" ]; then
            mpd_host=${mpc_line%% *}
            mpd_up() { env "$mpd_host" timeout 5 mpc status >/dev/null 2>&1; }
            wait_for mpd_up || fail "mixer: the demo's mpd does not answer"
            env "$mpd_host" timeout 10 mpc volume 50 >/dev/null || fail "mixer: mpc volume 50 failed"
            [ "$(ctl GET_VOLUME)" = 32 ] || fail "mixer: mpc volume 50 did not set step 32"
        fi
        [ "$(ctl SET_VOLUME=$step)" = SUCCESS ] || fail "run $run: SET_VOLUME=$step again"
    fi

    if [ "$run" -eq 1 ]; then
        log=$(cat "$demo/board/relay.log")
        status=0
        second=$(timeout 30 "$top/scripts/demo" 2>&1 </dev/null) || status=$?
        [ "$status" -eq 1 ] || fail "second demo: status $status, output: $second"
        grep -qF "Another demo is already running in $demo; leaving it alone." <<<"$second" ||
            fail "second demo: no word of the running one: $second"
        [ "$(cat "$demo/board/relay.log")" = "$log" ] || fail "second demo: the relay log changed"
        [ "$(ctl GET_VOLUME)" = "$step" ] || fail "second demo: the first daemon lost its step"
        timeout 10 irsend -d "$demo/lircd" LIST "" "" >/dev/null 2>&1 ||
            fail "second demo: the first lircd no longer answers"
    fi

    if [ $((run % 2)) -eq 1 ]; then signal=INT; else signal=TERM; fi
    stop_demo "run $run" "$signal" "$step"
    expect=$step
done
# A demo whose daemon cannot start (another one serves its socket) says so
# and fails.
mkdir -p "$dir/other/board"
TESSVOLD_BOARD=sim:$dir/other/board TESSVOLD_STATE_FILE=$dir/other/step \
    "$build/tessvold" -l >"$dir/other/out" 2>&1 &
other=$!
wait_for ctl GET_VOLUME >/dev/null || fail "the other daemon does not answer"
status=0
TESSVOL_DEMO_DIR=$dir/demo2 timeout 60 "$top/scripts/demo" >"$dir/out" 2>&1 </dev/null || status=$?
kill -TERM "$other"
wait "$other" || true
[ "$status" -eq 1 ] || fail "a demo whose daemon failed ended with status $status"
grep -qF "A daemon already serves the control socket $dir/tess" "$dir/out" ||
    fail "a demo whose daemon failed did not say why"

echo "scripts/demo: ten runs in a row, a second demo refused, a failed daemon's status passed on"
