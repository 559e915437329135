#!/usr/bin/env python3
"""Turns the tests that CTest runs through the emulator in a cross-built tree
(the target's own test programs) into jobs for the test VMs.

    jobs.py CTEST_JSON EMULATOR_PREFIX OUT_DIR NAME_REGEX [LABEL...]

CTEST_JSON is `ctest --show-only=json-v1`; EMULATOR_PREFIX the words that
CTest puts before each target program (qemu-user and its options), which the
VM does without. Only tests whose name NAME_REGEX finds (an empty one
finds all), and with LABELs only tests with one of them. Writes for each
job N the file OUT_DIR/N, for a POSIX shell to source: name, timeout,
skip_rc, skip_re, pass_re, fail_re, will_fail, dir (the working directory)
and the command as the positional parameters; OUT_DIR/dirs, the working
directories, one a line; and prints one "N<TAB>TIMEOUT<TAB>NAME" line per
job.
"""
import json
import os
import re
import shlex
import sys

# Properties that only order or group tests; the VM runs each job alone.
SCHEDULING = {"LABELS", "COST", "PROCESSORS", "RESOURCE_LOCK", "RUN_SERIAL"}
HANDLED = {"TIMEOUT", "WORKING_DIRECTORY", "ENVIRONMENT", "SKIP_RETURN_CODE",
           "SKIP_REGULAR_EXPRESSION", "PASS_REGULAR_EXPRESSION",
           "FAIL_REGULAR_EXPRESSION", "WILL_FAIL", "DISABLED"}


def main():
    tests = json.load(open(sys.argv[1]))["tests"]
    prefix = sys.argv[2].split()
    out = sys.argv[3]
    name_regex = re.compile(sys.argv[4])
    labels = set(sys.argv[5:])
    os.makedirs(out, exist_ok=True)
    n = 0
    dirs = set()
    for test in tests:
        command = test.get("command", [])
        if command[:len(prefix)] != prefix:
            continue  # a script of the build machine's, not a target program
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if not name_regex.search(test["name"]):
            continue
        if labels and not labels & set(props.get("LABELS", [])):
            continue
        unknown = set(props) - SCHEDULING - HANDLED
        if unknown:
            sys.exit(f"{test['name']}: the VM stage does not know the test properties "
                     f"{', '.join(sorted(unknown))}")
        if props.get("DISABLED"):
            continue
        n += 1
        cwd = props.get("WORKING_DIRECTORY", os.path.dirname(command[len(prefix)]))
        dirs.add(cwd)
        argv = command[len(prefix):]
        if props.get("ENVIRONMENT"):
            argv = ["env"] + props["ENVIRONMENT"] + argv
        timeout = int(props.get("TIMEOUT", 1500))
        regex = lambda key: shlex.quote("|".join(props.get(key, [])))
        with open(f"{out}/{n}", "w") as f:
            f.write(f"name={shlex.quote(test['name'])}\ntimeout={timeout}\n"
                    f"skip_rc={props.get('SKIP_RETURN_CODE', '')}\n"
                    f"skip_re={regex('SKIP_REGULAR_EXPRESSION')}\n"
                    f"pass_re={regex('PASS_REGULAR_EXPRESSION')}\n"
                    f"fail_re={regex('FAIL_REGULAR_EXPRESSION')}\n"
                    f"will_fail={1 if props.get('WILL_FAIL') else 0}\n"
                    f"dir={shlex.quote(cwd)}\n"
                    f"set -- {' '.join(shlex.quote(a) for a in argv)}\n")
        print(f"{n}\t{timeout}\t{test['name']}")
    with open(f"{out}/dirs", "w") as f:
        f.writelines(d + "\n" for d in sorted(dirs))


if __name__ == "__main__":
    main()
