#!/usr/bin/env bash
# scripts/skipped-tests on the JUnit file of a real CTest run: a GoogleTest
# skip, a script's skip (status 77), a test skipped without a word, a passed
# and a failed one; only the skipped are listed, each with its own reason.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/tessvol-skips.XXXXXX")
trap 'rm -rf "$dir"' EXIT

cat >"$dir/CMakeLists.txt" <<'EOC'
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME gtest_skip COMMAND printf "[ RUN      ] A.B\nx_test.cc:3: Skipped\nneeds root to mount <tmpfs> & such\nsecond line\n\n[  SKIPPED ] A.B (0 ms)\n")
set_tests_properties(gtest_skip PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME script_skip COMMAND sh -c "echo == cpack; echo 'SKIPPED: the package tessvol is installed on this machine already'; exit 77")
add_test(NAME quiet_skip COMMAND sh -c "echo 'cache directory /x cannot be written'; exit 77")
set_tests_properties(script_skip quiet_skip PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME passes COMMAND sh -c "echo SKIPPED: not really")
add_test(NAME fails COMMAND false)
EOC
cmake -S "$dir" -B "$dir/build" >/dev/null
(cd "$dir/build" && ctest --output-junit "$dir/junit.xml" >/dev/null 2>&1) || true
got=$("$top/scripts/skipped-tests" "$dir/junit.xml")
want='Skipped tests (3), with their reasons:
  gtest_skip: needs root to mount <tmpfs> & such second line
  script_skip: the package tessvol is installed on this machine already
  quiet_skip: cache directory /x cannot be written'
if [ "$got" != "$want" ]; then
    printf 'FAILED: the list\n%s\nwant\n%s\n' "$got" "$want" >&2
    exit 1
fi
echo "skipped tests listed with their reasons"
