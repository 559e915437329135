#!/usr/bin/env bash
# The README's block "By hand, without lircd", pasted whole into a shell, in
# a directory of its own in place of /tmp/board and with this build's
# programs: it must run through and show what its comments say.
#   tests/system/readme_by_hand_test.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/tessvol-readme.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAILED: $*" >&2; sed 's/^/  | /' "$dir/out" >&2; exit 1; }

"$top/scripts/readme-block" 'build/tessvold -l &' >"$dir/block" || { : >"$dir/out"; fail "no such block"; }
sed -i "s|/tmp/board|$dir/board|g; s|build/|$build/|g" "$dir/block"
status=0
timeout 60 bash "$dir/block" >"$dir/out" 2>&1 </dev/null || status=$?
[ "$status" -eq 0 ] || fail "the block ended with status $status"
grep -q ' d7$' "$dir/out" || fail "no relay byte d7 shown"
[ "$(tail -n 1 "$dir/out")" = 28 ] || fail "the stored step shown is not 28"
echo "the README's block ran pasted whole"
