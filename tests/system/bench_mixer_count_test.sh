#!/usr/bin/env bash
# bench_mixer count between a client and tessvold: a client that stops
# reading (its read side shut, as one that has gone) while the daemon's
# WATCH line comes back must not end the proxy by SIGPIPE.
#   bench_mixer_count_test.sh BENCH_MIXER TESSVOLD
set -uo pipefail
bench_mixer=$1 tessvold=$2
command -v python3 >/dev/null || { echo "python3 is not installed: no client to shut its read side"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/tessvol-count.XXXXXX")
daemon=
trap '[ -n "$daemon" ] && kill "$daemon" 2>/dev/null; wait; rm -rf "$dir"' EXIT
mkdir "$dir/board"
TESSVOLD_BOARD="sim:$dir/board" TESSVOLD_SOCKET="$dir/tess" TESSVOLD_STATE_FILE="$dir/state" \
    "$tessvold" -l 2>"$dir/daemon.err" &
daemon=$!
for _ in $(seq 100); do [ -S "$dir/tess" ] && break; sleep 0.1; done
[ -S "$dir/tess" ] || { echo "FAILED: no daemon: $(cat "$dir/daemon.err")"; exit 1; }

client='
import os, socket, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["TESSVOLD_SOCKET"])
s.shutdown(socket.SHUT_RD)
s.send(b"WATCH")
time.sleep(0.5)  # the line comes back meanwhile
'
for round in 1 2; do
    "$bench_mixer" count "$dir/tess" "$dir/proxy.$round" python3 -c "$client" >"$dir/out" 2>&1
    status=$?
    if [ "$status" -gt 128 ]; then
        echo "FAILED: bench_mixer count ended by signal $((status - 128)) (round $round)"
        exit 1
    fi
    [ "$status" -eq 0 ] || { echo "FAILED: status $status: $(cat "$dir/out")"; exit 1; }
done
echo "bench_mixer count outlives a client that stopped reading: $(cat "$dir/out")"
