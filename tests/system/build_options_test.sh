#!/usr/bin/env bash
# The build's options as a packager sees them: a build without the tests
# (the package's) configures no benchmark programs, and TESSVOL_FUZZ is a
# declared option, shown with its help.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/tessvol-options.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake -S "$top" -B "$dir" -DTESSVOL_TESTS=OFF >/dev/null
cache=$(cmake -LH -N "$dir")
grep -qx 'TESSVOL_BENCH:BOOL=OFF' <<<"$cache" || fail "TESSVOL_BENCH is not off without the tests"
grep -qx 'TESSVOL_FUZZ:BOOL=OFF' <<<"$cache" || fail "TESSVOL_FUZZ is not a declared option"
grep -B1 -x 'TESSVOL_FUZZ:BOOL=OFF' <<<"$cache" | grep -q '^// .*libFuzzer' ||
    fail "TESSVOL_FUZZ has no help text"
targets=$(cmake --build "$dir" --target help)
grep -q 'tessvold' <<<"$targets" || fail "no tessvold target: $targets"
if grep -qE 'bench_|ref_server' <<<"$targets"; then fail "benchmark programs in a build without tests"; fi
echo "package build: no benchmarks; TESSVOL_FUZZ declared"
