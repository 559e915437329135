#!/bin/sh
# Runs inside the test VM: the real tessvold with the linux board backend
# against i2c-stub (both expanders) and gpio-sim (the interrupt line).
# The kernel's smbus trace events show every byte on the bus in order;
# i2c-stub's pointer register gives the last byte sent to 0x21 back.
# Prints one line per check and the closing "N passed, N failed".

passed=0
failed=0
T=/sys/kernel/tracing
W=/tmp/work
mkdir -p $W

pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "FAIL - $1"; }
# expect NAME WANT GOT
expect() {
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: want '$2', got '$3'"; fi
}

# broken REASON: the VM itself is not as the checks need it.
broken() {
    echo "cannot test: $1"
    echo "$passed passed, $((failed + 1)) failed"
    exit 1
}

# wait_for CMD...: true once CMD succeeds, false after 20 s (only against hangs).
wait_for() {
    deadline=$(($(date +%s) + 20))
    while ! "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -ge $deadline ] && return 1
        usleep 50000
    done
}

load() { insmod /lib/modules/$1.ko $2 || broken "module $1 does not load"; }

load configfs
load gpio-sim
load i2c-stub chip_addr=0x20,0x21
load i2c-dev
for d in /sys/class/i2c-dev/*; do
    [ "$(cat $d/name)" = "SMBus stub driver" ] && BUS=${d##*/}
done
[ -n "$BUS" ] || broken "no i2c-stub bus"
N=${BUS#i2c-}

# Chip 0x21: every register holds its own index, so a receive byte returns
# the pointer, which the last send byte set. Chip 0x20: every register 0xfe,
# the volume-up button held.
# fill CHIP [VALUE]: every register VALUE, or its own index without one;
# 32 registers (one I2C block write) at a time, since each program started
# costs much under emulation.
fill() {
    base=0
    while [ $base -lt 256 ]; do
        # shellcheck disable=SC2046
        i2cset -y $N $1 $(awk -v b=$base -v v="$2" 'BEGIN {
            printf "0x%02x", b  # i2cset reads bare numbers as hex
            for (r = b; r < b + 32; r++) if (v == "") printf " 0x%02x", r; else printf " %s", v
        }') i || broken "i2cset on $1 fails"
        base=$((base + 32))
    done
}
fill 0x21
fill 0x20 0xfe

mount -t tracefs tracefs $T
echo 1 >$T/events/smbus/smbus_write/enable
echo 1 >$T/events/smbus/smbus_read/enable
clear_trace() { echo >$T/trace; }
# The bytes tessvold sent to the relay expander since the last clear_trace.
relay_bytes() {
    grep "^ *tessvold-.* smbus_write: $BUS a=021 .* BYTE l=0" $T/trace |
        sed 's/.* c=\([0-9a-f]*\) BYTE .*/\1/' | tr '\n' ' ' | sed 's/ $//'
}
button_reads() { grep -c "^ *tessvold-.* smbus_read: $BUS a=020 .* BYTE$" $T/trace; }
# The events the kernel has queued for the daemon's line request: one per
# run of gpiolib's edge interrupt thread (a return probe on it). Two edges
# whose hard interrupts both come before that thread runs make one event,
# so a check that queues edges waits for each one's event.
echo 'r:tessvol/edge edge_irq_thread' >$T/kprobe_events 2>/dev/null &&
    echo 1 >$T/events/tessvol/edge/enable || broken "no return probe on edge_irq_thread"
edge_events() { grep -c ' edge: (' $T/trace; }
events_are() { [ "$(edge_events)" = "$1" ]; }
readback() { i2cget -y $N 0x21; }

mount -t configfs configfs /sys/kernel/config
G=/sys/kernel/config/gpio-sim
# make_chip NAME LINE_NAME: a 28-line chip whose line 24 has that name.
make_chip() {
    mkdir $G/$1 $G/$1/bank0 && echo 28 >$G/$1/bank0/num_lines &&
        mkdir $G/$1/bank0/line24 && echo $2 >$G/$1/bank0/line24/name &&
        echo 1 >$G/$1/live || broken "gpio-sim chip $1 cannot be made"
}

export TESSVOLD_BOARD=linux
export TESSVOLD_SOCKET=$W/tess
export TESSVOLD_STATE_FILE=$W/davuv.conf
export TESSVOLD_I2C_DEVICE=/dev/$BUS
ctl() { tessctl -c "$1"; }
volume_is() { [ "$(ctl GET_VOLUME)" = "$1" ]; }

# No interrupt line: set-up fails, nothing reaches the bus, the daemon
# ends with the interrupt failure instead of crashing or hanging.
# absent_case NAME I2C_DEVICE
absent_case() {
    clear_trace
    TESSVOLD_I2C_DEVICE=$2 timeout 20 tessvold -l >$W/out 2>$W/err
    status=$?
    expect "$1: exit status" 1 $status
    grep -qx "Error: Unable to setup wiringPi" $W/err && grep -qx "Error: Unable to initialize ISR" $W/err &&
        pass "$1: reported" || fail "$1: reported: $(cat $W/err)"
    expect "$1: nothing written" "" "$(relay_bytes)"
}

absent_case "no GPIO chip" /dev/$BUS
make_chip other GPIO23
absent_case "no GPIO24 line" /dev/$BUS
make_chip board GPIO24

# The line there but no bus: a failed board set-up like the simulated
# board's fail-setup. The daemon runs on without a socket until SIGTERM,
# writes nothing and leaves the state file it never read as it was.
# bus_absent_case NAME I2C_DEVICE
bus_absent_case() {
    clear_trace
    printf 05 >$W/davuv.conf
    TESSVOLD_I2C_DEVICE=$2 tessvold -l >$W/out 2>$W/err &
    pid=$!
    sleep 1
    if kill -0 $pid 2>/dev/null; then pass "$1: runs on"; else fail "$1: runs on: $(cat $W/err)"; fi
    kill -TERM $pid
    wait $pid
    expect "$1: exit status" 0 $?
    grep -qx "Error: Unable to setup wiringPi" $W/err && ! grep -q "Unable to initialize ISR" $W/err &&
        pass "$1: reported" || fail "$1: reported: $(cat $W/err)"
    expect "$1: state file kept" 05 "$(cat $W/davuv.conf 2>/dev/null)"
    rm -f $W/davuv.conf
    expect "$1: nothing written" "" "$(relay_bytes)"
}

bus_absent_case "no bus device" /dev/i2c-9
bus_absent_case "bus is no i2c device" /dev/null

PULL=/sys/devices/platform/$(cat $G/board/dev_name)/$(cat $G/board/bank0/chip_name)/sim_gpio24/pull
# The line idles high; a press pulls it low (the falling edge), a release
# lets it up again (a rising edge, which must do nothing).
echo pull-up >$PULL
press() { echo pull-down >$PULL; }
release() { echo pull-up >$PULL; }

# Start-up with no state file: step 31 with its 0x3F pre-step.
clear_trace
tessvold -l >$W/out 2>$W/err &
pid=$!
if wait_for volume_is 31; then pass "start-up: daemon answers"; else fail "start-up: daemon answers"; cat $W/err; fi
expect "start-up: relay bytes" "3f e0" "$(relay_bytes)"
expect "start-up: relay byte read back" 0xe0 "$(readback)"

# Every descriptor the daemon opened (the bus handles, the GPIO line, the
# socket) is close-on-exec: 02000000 in the octal flags of fdinfo.
leaky=""
for f in /proc/$pid/fdinfo/*; do
    fd=${f##*/}
    [ "$fd" -le 2 ] && continue
    flags=$(sed -n 's/^flags:[[:space:]]*//p' $f)
    [ $((0$flags & 02000000)) -ne 0 ] || leaky="$leaky $fd:$(readlink /proc/$pid/fd/$fd)"
done
expect "start-up: descriptors close-on-exec" "" "$leaky"
expect "start-up: GPIO line held" 1 "$(ls -l /proc/$pid/fd | grep -c 'anon_inode:gpio-line')"

# One falling edge with 0xfe on the buttons: step 32, again with the pre-step.
clear_trace
press
wait_for volume_is 32 && pass "edge: volume up" || fail "edge: volume up: $(ctl GET_VOLUME)"
release
expect "edge: relay bytes" "3f df" "$(relay_bytes)"
expect "edge: relay byte read back" 0xdf "$(readback)"
expect "edge: one button read" 1 "$(button_reads)"

# Every falling edge counts once; rising edges do not.
clear_trace
stepped=yes
for v in 33 34 35; do
    press
    wait_for volume_is $v || { stepped="no, at $(ctl GET_VOLUME) for $v"; break; }
    release
done
expect "edges: three presses, three steps" yes "$stepped"
# Two presses while the daemon is stopped: both edges wait in the kernel's
# queue and come out of one read.
kill -STOP $pid
queued=$(edge_events)
press
wait_for events_are $((queued + 1)) && release && press && wait_for events_are $((queued + 2)) &&
    pass "edges: two queued while stopped" ||
    fail "edges: two queued while stopped: $(($(edge_events) - queued)) events"
kill -CONT $pid
wait_for volume_is 37 && pass "edges: quick presses both count" ||
    fail "edges: quick presses both count: $(ctl GET_VOLUME)"
release
expect "edges: relay bytes" "de dd dc db da" "$(relay_bytes)"
expect "edges: one button read per falling edge" 5 "$(button_reads)"

# Control requests reach the relays.
while read -r request reply bytes; do
    clear_trace
    expect "$request: reply" "$reply" "$(ctl "$request")"
    expect "$request: relay bytes" "$bytes" "$(relay_bytes)"
done <<'TABLE'
SET_VOLUME=40 SUCCESS d7
SET_MUTE=1 SUCCESS 97
SET_VOLUME=48 SUCCESS 3f cf
SET_VOLUME=64 FAILURE
TABLE
expect "requests: relay byte read back" 0xcf "$(readback)"

kill -TERM $pid
wait $pid
expect "stop: exit status" 0 $?
expect "stop: stored step" 30 "$(cat $TESSVOLD_STATE_FILE)"

# The relay expander does not answer: each write is reported, the daemon goes on.
rmmod i2c-dev && rmmod i2c-stub || broken "i2c-stub does not unload"
load i2c-stub chip_addr=0x20
load i2c-dev
for d in /sys/class/i2c-dev/*; do
    [ "$(cat $d/name)" = "SMBus stub driver" ] && BUS=${d##*/}
done
export TESSVOLD_I2C_DEVICE=/dev/$BUS
echo 1f >$TESSVOLD_STATE_FILE
tessvold -l >$W/out 2>$W/err &
pid=$!
wait_for volume_is 31 && pass "no relay chip: daemon answers" || fail "no relay chip: daemon answers"
expect "no relay chip: reported" "Error: Writing on I2C" "$(cat $W/err)"
expect "no relay chip: SET_VOLUME" SUCCESS "$(ctl SET_VOLUME=20)"
expect "no relay chip: reported again" 2 "$(grep -c "Error: Writing on I2C" $W/err)"
kill -TERM $pid
wait $pid

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
