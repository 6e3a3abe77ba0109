#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck shell=dash disable=SC2046,SC2086 # busybox ash; lists of words are split on purpose
# The end-to-end checks, run by the guest's init with the results port open on descriptor 7.
# First the gpiod tools alone against two gpio-sim chips (32 and 16 lines), then the driver,
# loaded by the reference host dido-host, against the same chips: once through the tools, and
# once more through the kernel's GPIO character device (GpioBackend="chardev", IDs prefixed
# "chardev-") on fresh chips of the same shape, with what only that backend promises (an
# output that keeps its level, no process per cycle) and one cycle's time with each. The tools are Debian's
# 1.6.3 or libgpiod 2.2.4's (GENERATION 1 or 2); the checks give each its own command forms. Every check writes
# one line "ok ID TEXT" or "not ok ID TEXT" to the results port, followed by "# " lines that
# say why it failed; IDs are GROUP/DETAIL, and the host side requires every group.
#
# Time is counted in input cycles, never in seconds: each cycle's gpioget requests its lines as
# inputs, which the kernel's gpio_direction trace event records. Two such events for a line
# after a change mean the driver has read it at least once since the change and stored it.
set -u
trap '' PIPE # a host that died must fail checks, not end this script

TRACE=/sys/kernel/tracing
SIM=/sys/kernel/config/gpio-sim
PLUGIN=/e2e/libdido_driver.so
CONFIG=/tmp/e2e.xml
PASSED=0
FAILED=0
MARK=0
GHOST_ERROR="no message"
GENERATION=${GENERATION:-1}

# --- the tools' command forms ----------------------------------------------------------------
# tool_get CHIP OFFSET...: the values; tool_set CHIP OFFSET=VALUE...: set and exit;
# tool_hold CHIP OFFSET=VALUE...: set and keep the lines until killed; run in the background,
# it execs the tool, so that $! is the tool's pid.
if [ "$GENERATION" = 2 ]; then
    TOOLS_VERSION=${TOOLS_VERSION:-2.2.4} FORMS=2.x
    tool_get() {
        local chip=$1
        shift
        gpioget --numeric -c "$chip" "$@"
    }
    tool_set() {
        local chip=$1
        shift
        gpioset -t0 -c "$chip" "$@"
    }
    tool_hold() {
        local chip=$1
        shift
        exec gpioset -c "$chip" "$@"
    }
else
    TOOLS_VERSION=${TOOLS_VERSION:-1.6.3} FORMS=1.x
    tool_get() { gpioget "$@"; }
    tool_set() { gpioset "$@"; }
    tool_hold() { exec gpioset --mode=signal "$@"; }
fi

# --- reporting -------------------------------------------------------------------------------

say() { echo "$*" >&7; }
# The driver checks run once per backend; the second run's IDs carry ID_PREFIX.
ID_PREFIX=
pass() {
    PASSED=$((PASSED + 1))
    say "ok $ID_PREFIX$1 $2"
}
fail() {
    FAILED=$((FAILED + 1))
    say "not ok $ID_PREFIX$1 $2"
    shift 2
    for why in "$@"; do say "#   $why"; done
}
# check_eq ID TEXT ACTUAL EXPECTED
check_eq() {
    if [ "$3" = "$4" ]; then pass "$1" "$2"; else fail "$1" "$2" "expected '$4', got '$3'"; fi
}
save_counts() { printf 'passed=%s\nfailed=%s\n' "$PASSED" "$FAILED" >/tmp/e2e-counts; }

# Polling loops end at a deadline: `deadline SECONDS`, then `while before_deadline`.
deadline() { DEADLINE=$(($(date +%s) + $1)); }
before_deadline() { [ "$(date +%s)" -lt "$DEADLINE" ]; }

# --- gpio-sim chips --------------------------------------------------------------------------

# make_chip KEY LINES [OFFSET=NAME...]: a live gpio-sim chip, its lines named as given; sets
# KEY_NAME (gpiochipN), KEY_NUM, KEY_BASE (its first global GPIO number, as the trace shows
# lines) and KEY_DEV (its platform device).
make_chip() {
    local dir=$SIM/$1 name base named
    mkdir "$dir" "$dir/bank0"
    echo "$2" >"$dir/bank0/num_lines"
    for named in $(echo "$@" | cut -d' ' -f3-); do
        mkdir "$dir/bank0/line${named%%=*}"
        echo "${named#*=}" >"$dir/bank0/line${named%%=*}/name"
    done
    echo 1 >"$dir/live"
    name=$(cat "$dir/bank0/chip_name")
    base=$(sed -n "s/^$name: GPIOs \([0-9]*\)-.*/\1/p" /sys/kernel/debug/gpio)
    eval "${1}_NAME=$name ${1}_NUM=${name#gpiochip} ${1}_BASE=$base ${1}_DEV=$(cat "$dir/dev_name")"
}
# rm_chip KEY: removes the configfs entries of a chip that is no longer live.
rm_chip() {
    rmdir "$SIM/$1"/bank0/line* "$SIM/$1/bank0" "$SIM/$1" 2>/dev/null
}
chip_name() { eval "echo \$${1}_NAME"; }
# gpio_of KEY LINE: the global number of a line, as in the trace.
gpio_of() { eval "echo \$((${1}_BASE + $2))"; }
# set_pull KEY LINE pull-up|pull-down
set_pull() {
    eval "echo $3 >/sys/devices/platform/\$${1}_DEV/\$${1}_NAME/sim_gpio$2/pull"
}

# --- trace -----------------------------------------------------------------------------------

mark() {
    MARK=$((MARK + 1))
    echo "e2e-mark-$MARK" >"$TRACE/trace_marker"
}
# events_since N: the trace after mark N.
events_since() {
    awk -v m="e2e-mark-$1" 'seen { print } /tracing_mark_write:/ && $NF == m { seen = 1 }' \
        "$TRACE/trace"
}
# A read of a line in the trace: the tools request it as an input for every read; the
# character device requests it once and reads it with gpio_value events.
BACKEND=tools
read_event() {
    if [ "$BACKEND" = chardev ]; then echo "gpio_value: $1 get "; else echo "gpio_direction: $1 +in "; fi
}
# reads_since N GPIO: how often the line was read after mark N.
reads_since() { events_since "$1" | grep -cE "$(read_event "$2")"; }
# switches_since N GPIO: how often the line was requested as an input after mark N.
switches_since() { events_since "$1" | grep -cE "gpio_direction: $2 +in "; }
# wait_reads N GPIO...: waits until each line has been requested as input twice since mark N.
CYCLING=1
wait_reads() {
    local since=$1 missing gpio
    shift
    [ "$CYCLING" = 1 ] || return 1
    deadline 30
    while before_deadline; do
        events_since "$since" >/tmp/events
        missing=0
        for gpio in "$@"; do
            [ "$(grep -cE "$(read_event "$gpio")" /tmp/events)" -ge 2 ] || missing=1
        done
        [ $missing = 0 ] && return 0
        sleep 0.1
    done
    CYCLING=0 # later waits would time out the same way
    return 1
}

# --- another consumer of lines ---------------------------------------------------------------

# hold_lines KEY LINE=VALUE...: a background gpioset keeps the lines requested until
# release_lines; returns once the kernel shows them in use (debugfs names the consumer:
# "(name|gpioset)" on Linux 6.1, "(gpioset)" on 6.12 for a line without a name).
hold_lines() {
    local key=$1 used pair
    shift
    tool_hold "$(chip_name "$key")" "$@" &
    HOLDER=$!
    deadline 10
    while before_deadline && kill -0 $HOLDER 2>/dev/null; do
        used=0
        for pair in "$@"; do
            grep -Eq "gpio-$(gpio_of "$key" "${pair%%=*}") \([^)]*gpioset" /sys/kernel/debug/gpio &&
                used=$((used + 1))
        done
        [ $used = $# ] && return 0
        sleep 0.1
    done
    return 1
}
release_lines() {
    kill "$HOLDER" 2>/dev/null
    wait "$HOLDER" 2>/dev/null
}

# --- the driver under its host ---------------------------------------------------------------
# The only place that knows the host program: dido-host run, fed one command a line through a
# fifo. Its output goes to a file, so it prints plain lines, the driver's own among them. Each
# reply starts with the command it answers ("read 5: tag 5 ...", "write 4 1: done",
# "status: Running, ...") and is written whole, but a driver line written at the same moment
# may come first on its line: replies are looked for anywhere in a line.

DIDO_HOST=/e2e/dido-host
HOST_IN=/tmp/host.in
HOST_LOG=/tmp/host.log
# replies_to PREFIX: how many lines of the host's output hold PREFIX.
replies_to() { awk -v p="$1" 'index($0, p) { n++ } END { print n + 0 }' "$HOST_LOG"; }
# host_reply PREFIX N: waits for the Nth line that holds PREFIX; REPLY is what follows PREFIX
# there. Counting lines, not keeping state, lets the driver calls run in command substitutions.
host_reply() {
    deadline 20
    while before_deadline; do
        if [ "$(replies_to "$1")" -ge "$2" ]; then
            REPLY=$(awk -v p="$1" -v n="$2" \
                'i = index($0, p) { if (++seen == n) { print substr($0, i + length(p)); exit } }' \
                "$HOST_LOG")
            return 0
        fi
        kill -0 "$HOST_PID" 2>/dev/null || break
        sleep 0.1
    done
    REPLY="(no reply)"
    return 1
}
# driver_start CONFIG: starts the host on the configuration; REPLY is the rest of its start line,
# "(plug-in PATH); commands: ...".
driver_start() {
    rm -f "$HOST_IN"
    mkfifo "$HOST_IN"
    : >"$HOST_LOG"
    "$DIDO_HOST" run --plugin "$PLUGIN" "$1" <"$HOST_IN" >"$HOST_LOG" 2>&1 &
    HOST_PID=$!
    exec 4>"$HOST_IN"
    host_reply "dido-host: driver started with $1 " 1
}
# driver_cmd COMMAND...: REPLY is the host's answer after "COMMAND: ".
driver_cmd() {
    local prefix="$*: " seen
    seen=$(replies_to "$prefix")
    echo "$*" >&4
    host_reply "$prefix" $((seen + 1))
}
# driver_read INDEX: the tag's value as the host prints it (%g: 1, 0, nan), without the
# "(ok)" or "(failed)" of a status record.
driver_read() {
    driver_cmd read "$1"
    case $REPLY in
    "tag $1 \""*" = "*) echo "${REPLY##* = }" | cut -d' ' -f1 ;;
    *) echo "(unexpected reply: $REPLY)" ;;
    esac
}
# driver_stop [COMMAND]: quit (or the COMMAND that ends the host another way), which stops
# and destroys the driver; HOST_STATUS is the host's exit status.
driver_stop() {
    echo "${1:-quit}" >&4
    exec 4>&-
    deadline 10
    while kill -0 "$HOST_PID" 2>/dev/null && before_deadline; do sleep 0.1; done
    kill -9 "$HOST_PID" 2>/dev/null
    wait "$HOST_PID"
    HOST_STATUS=$?
}

# --- the real tools alone --------------------------------------------------------------------

check_tools() {
    detected=$(gpiodetect)
    for row in "A 32" "B 16"; do
        set -- $row
        name=$(chip_name "$1")
        if echo "$detected" | grep -q "^$name \[.*\] ($2 lines)\$"; then
            pass tools-detect/$name "gpiodetect lists the $2-line sim chip $name"
        else
            fail tools-detect/$name "gpiodetect lists the $2-line sim chip $name" "gpiodetect: $detected"
        fi
    done

    for row in "A 3" "A 20" "A 31" "B 12"; do
        set -- $row
        name=$(chip_name "$1")
        for level in "pull-up 1" "pull-down 0"; do
            set_pull "$1" "$2" "${level% *}"
            check_eq tools-pull/$name:$2:${level% *} "gpioget $name $2 reads ${level#* } after ${level% *}" \
                "$(tool_get "$name" "$2" 2>&1)" "${level#* }"
        done
    done

    name=$(chip_name A)
    gpio=$(gpio_of A 5)
    for value in 1 0; do
        mark
        tool_set "$name" 5=$value
        status=$?
        if [ $status = 0 ] && events_since $MARK | grep -q "gpio_value: $gpio set $value\$"; then
            pass tools-set/$name:5=$value "gpioset $name 5=$value shows in the gpio_value trace"
        else
            fail tools-set/$name:5=$value "gpioset $name 5=$value shows in the gpio_value trace" \
                "exit status $status" "trace: $(events_since $MARK | grep gpio_ | tr '\n' '|')"
        fi
    done
    set_pull A 5 pull-down
    tool_set "$name" 5=1
    check_eq tools-set/released "a line gpioset released reads its pull again (why the trace is needed)" \
        "$(cat /sys/devices/platform/$A_DEV/$name/sim_gpio5/value)" 0

    # What the driver's read of a chip that does not exist meets.
    out=$(tool_get gpiochip99 0 2>&1)
    status=$?
    GHOST_ERROR=$(echo "$out" | head -n 1 | sed 's/^gpioget: //')
    if [ $status != 0 ] && [ -n "$GHOST_ERROR" ] && [ ! -e /dev/gpiochip99 ]; then
        pass tools-missing/gpiochip99 "gpioget of a chip that does not exist fails: $GHOST_ERROR"
    else
        fail tools-missing/gpiochip99 "gpioget of a chip that does not exist fails" "status $status: $out"
    fi

    name=$(chip_name B)
    if hold_lines B 6=1 9=0; then
        out=$(tool_get "$name" 9 2>&1)
        case $out in
        *"Device or resource busy"*) pass tools-busy/held "gpioget of a held line fails as busy" ;;
        *) fail tools-busy/held "gpioget of a held line fails as busy" "gpioget: $out" ;;
        esac
        out=$(tool_get "$name" 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 2>&1)
        case $out in
        *"Device or resource busy"*) pass tools-busy/block "gpioget of all sixteen lines fails as busy" ;;
        *) fail tools-busy/block "gpioget of all sixteen lines fails as busy" "gpioget: $out" ;;
        esac
        set_pull B 3 pull-up
        set_pull B 12 pull-down
        check_eq tools-busy/others "gpioget of the lines not held reads them" \
            "$(tool_get "$name" 3 12 2>&1)" "1 0"
    else
        fail tools-busy/held "a background gpioset holds lines 6 and 9" "$(cat /sys/kernel/debug/gpio)"
    fi
    release_lines
}

# --- the driver ------------------------------------------------------------------------------

# Tag indexes in the configuration below. Chip A is known only by the name gpiodetect gives
# it; chip B through a configured interface, and again through its label ("bylabel", whose
# GPIOChip is wrong on purpose); "ghost" names a chip that does not exist and "nolabel" a
# label no chip carries.
IN_A3=0 IN_A20=2 OUT_A5=4 IN_B3=5 IN_B12=7 OUT_B9=9 IN_GHOST=10 IN_LABEL=12 OUT_NOLABEL=14
OUT_B6=15

write_config() {
    a=$(chip_name A)
    B_LABEL=$(gpiodetect | sed -n "s/^$(chip_name B) \[\(.*\)\] (.*/\1/p")
    cat >"$CONFIG" <<EOF
<Options>
  <Drv LogLevel="2" GpioBackend="$BACKEND"/>
  <settings>
    <interface Name="sim16" GPIOChip="$B_NUM"/>
    <interface Name="ghost" GPIOChip="99"/>
    <interface Name="bylabel" Label="$B_LABEL" GPIOChip="77"/>
    <interface Name="nolabel" Label="no-such-label"/>
  </settings>
  <Tags>
    <Tag Name="in_a3" Type="DI" Pin="3" interface="$a"/>
    <Tag Name="in_a3_status" Type="ST" Pin="3" interface="$a"/>
    <Tag Name="in_a20" Type="DI" Pin="20" interface="$a"/>
    <Tag Name="in_a20_status" Type="ST" Pin="20" interface="$a"/>
    <Tag Name="out_a5" Type="DO" Pin="5" interface="$a"/>
    <Tag Name="in_b3" Type="DI" Pin="3" interface="sim16"/>
    <Tag Name="in_b3_status" Type="ST" Pin="3" interface="sim16"/>
    <Tag Name="in_b12" Type="DI" Pin="12" interface="sim16"/>
    <Tag Name="in_b12_status" Type="ST" Pin="12" interface="sim16"/>
    <Tag Name="out_b9" Type="DO" Pin="9" interface="sim16"/>
    <Tag Name="in_ghost" Type="DI" Pin="0" interface="ghost"/>
    <Tag Name="in_ghost_status" Type="ST" Pin="0" interface="ghost"/>
    <Tag Name="in_label" Type="DI" Pin="12" interface="bylabel"/>
    <Tag Name="in_label_status" Type="ST" Pin="12" interface="bylabel"/>
    <Tag Name="out_nolabel" Type="DO" Pin="1" interface="nolabel"/>
    <Tag Name="out_b6" Type="DO" Pin="6" interface="sim16"/>
  </Tags>
</Options>
EOF
}

# Rows of the input checks: tag index, chip, line.
INPUTS="$IN_A3 A 3
$IN_A20 A 20
$IN_B3 B 3
$IN_B12 B 12"

input_gpios() { echo "$INPUTS" | while read -r index key line; do gpio_of "$key" "$line"; done; }

check_driver() {
    write_config
    for row in "A 3" "A 20" "B 3" "B 12"; do set_pull $row pull-down; done
    mark
    start_mark=$MARK
    driver_start "$CONFIG"
    check_eq driver-start/start "dido-host starts the driver with the plug-in" \
        "${REPLY%%;*}" "(plug-in $PLUGIN)"
    if wait_reads $start_mark $(input_gpios); then
        pass driver-start/cycles "the input cycle reads every input line"
        say "# one input cycle and its pause: $(grep -E "$(read_event "$(gpio_of A 3)")" /tmp/events |
            awk '{ sub(":", "", $4); t[NR] = $4 } END { printf "%d ms", (t[2] - t[1]) * 1000 }')"
    else
        fail driver-start/cycles "the input cycle reads every input line" \
            "trace: $(events_since $start_mark | grep gpio_ | tail -n 5 | tr '\n' '|')"
    fi
    # Running only after a start() that succeeded; the tags load while the first cycle runs.
    driver_cmd status
    check_eq driver-start/status "status() says Running, with the configuration's sixteen tags" \
        "$(echo "$REPLY" | cut -d, -f1-2)" "Running, 16 tags"

    # The run asked the tools for their version and took their command forms, or it uses the
    # character device and asks the tools nothing.
    dialect="GPIO tools: gpioget --version names v$TOOLS_VERSION; using the $FORMS command forms"
    [ "$BACKEND" = chardev ] && dialect="GPIO backend: the kernel's GPIO character device"
    if grep -qF "$dialect" "$HOST_LOG"; then
        pass driver-dialect/version "the driver logs \"$dialect\""
    else
        fail driver-dialect/version "the driver logs \"$dialect\"" \
            "$(grep -F "GPIO tools" "$HOST_LOG" || echo "no GPIO tools line")"
    fi

    # Chips by label: chip B's number differs between the guests, its label does not.
    bound="Interface \"bylabel\": label \"$B_LABEL\" is $(chip_name B)"
    if grep -qF "$bound" "$HOST_LOG"; then
        pass driver-label/bound "the driver logs \"$bound\""
    else
        fail driver-label/bound "the driver logs \"$bound\"" "$(grep -F "Interface \"" "$HOST_LOG")"
    fi
    check_eq driver-label/input "an input on the labelled interface reads chip B with status 1.0" \
        "$(driver_read $IN_LABEL) $(driver_read $((IN_LABEL + 1)))" "1 1"
    missing="no detected chip carries the label \"no-such-label\""
    if grep -F "$missing" "$HOST_LOG" | grep -qF "[WARN]"; then
        pass driver-label/missing "a label no chip carries gives the WARN line \"...$missing...\""
    else
        fail driver-label/missing "a label no chip carries gives a WARN line" \
            "$(grep -F "Interface \"" "$HOST_LOG")"
    fi
    driver_cmd write $OUT_NOLABEL 1
    case $REPLY in
    "failed: "*) pass driver-label/unresolved "writeTag on an output whose label no chip carries fails" ;;
    *) fail driver-label/unresolved "writeTag on an output whose label no chip carries fails" "reply: $REPLY" ;;
    esac

    # Chip A is in no configured interface: its inputs read only through detection's entry.
    for chip in $(gpiodetect | sed -n 's/^gpiochip\([0-9]*\) .*/\1/p'); do
        if grep -qF "*****Detected Chips:gpiochip$chip" "$HOST_LOG"; then
            pass driver-detect/gpiochip$chip "the driver detects gpiochip$chip as gpiodetect lists it"
        else
            fail driver-detect/gpiochip$chip "the driver detects gpiochip$chip as gpiodetect lists it"
        fi
    done
    check_eq driver-detect/by-name "an input named by its detected chip name reads with status 1.0" \
        "$(driver_read $((IN_A3 + 1)))" 1

    # Outputs, while no other consumer holds their lines.
    mark
    write_mark=$MARK
    for row in "$OUT_A5 A 5" "$OUT_B9 B 9"; do
        set -- $row
        name=$(chip_name "$2")
        driver_cmd write "$1" 1
        if [ "$REPLY" = done ]; then
            pass driver-write/$name:$3 "writeTag on $name line $3 reports success"
        else
            fail driver-write/$name:$3 "writeTag on $name line $3 reports success" "reply: $REPLY" \
                "$(grep -E '\[(ERROR|WARN)\]|gpioset' "$HOST_LOG" | tail -n 3)"
        fi
        if events_since $write_mark | grep -q "gpio_value: $(gpio_of "$2" "$3") set 1\$"; then
            pass driver-write/$name:$3:trace "writeTag drives $name line $3 (gpio_value trace)"
        else
            fail driver-write/$name:$3:trace "writeTag drives $name line $3 (gpio_value trace)" \
                "trace: $(events_since $write_mark | grep gpio_ | tail -n 5 | tr '\n' '|')"
        fi
        check_eq driver-write/$name:$3:value "readTag returns the written value" \
            "$(driver_read "$1")" 1
    done

    # A second later, an output the tools set has been released and reads its pull (down);
    # one the character device set is still requested and driven.
    kept=0 text="released by the tool, falls back to its pull"
    [ "$BACKEND" = chardev ] && kept=1 text="still held, keeps its level"
    sleep 1
    check_eq output-hold/$(chip_name A):5 "a second after writeTag 1, output line 5 ($text)" \
        "$(cat /sys/devices/platform/$A_DEV/$(chip_name A)/sim_gpio5/value)" $kept

    # Another consumer now holds line 6 of chip B, and with the tools line 9 too, whose output
    # was released after its write (the character device still holds it). The write goes to
    # a held line: out_b9 with the tools, out_b6 (never written) with the character device.
    held="6=1 9=0" busy_out=$OUT_B9 busy_value=0 old=1
    [ "$BACKEND" = chardev ] && held="6=1" busy_out=$OUT_B6 busy_value=1 old=0
    if hold_lines B $held; then
        # dido-host answers "failed: ..." when writeTag returns false on an output tag.
        driver_cmd write $busy_out $busy_value
        case $REPLY in
        "failed: "*) pass driver-busy-write/result "writeTag on a held line reports failure" ;;
        *) fail driver-busy-write/result "writeTag on a held line reports failure" "reply: $REPLY" ;;
        esac
        check_eq driver-busy-write/value "writeTag on a held line keeps the old value" \
            "$(driver_read $busy_out)" $old
    else
        fail driver-busy-write/result "a background gpioset holds lines $held of chip B" \
            "$(cat /sys/kernel/debug/gpio)"
    fi

    # Inputs follow their pull, inverted, with status 1.0; chip B has held lines meanwhile.
    for level in "pull-up 0" "pull-down 1"; do
        while read -r index key line; do set_pull "$key" "$line" "${level% *}"; done <<EOF
$INPUTS
EOF
        mark
        wait_reads $MARK $(input_gpios)
        while read -r index key line; do
            group=driver-input
            [ "$key" = B ] && group=driver-busy-chip
            name=$(chip_name "$key")
            check_eq $group/$name:$line:${level% *} \
                "input $name line $line reads ${level#* } with status 1.0 after ${level% *}" \
                "$(driver_read "$index") $(driver_read $((index + 1)))" "${level#* } 1"
        done <<EOF
$INPUTS
EOF
    done
    release_lines

    # The input cycles since the writes read the inputs beside each output, never the output.
    for row in "A 5 3" "B 9 3"; do
        set -- $row
        name=$(chip_name "$1")
        text="input cycles read line $3 of $name but never switch output line $2 to input"
        inputs=$(reads_since $write_mark "$(gpio_of "$1" "$3")")
        outputs=$(switches_since $write_mark "$(gpio_of "$1" "$2")")
        if [ "$inputs" -ge 2 ] && [ "$outputs" = 0 ]; then
            pass driver-no-input-switch/$name:$2 "$text"
        else
            fail driver-no-input-switch/$name:$2 "$text" \
                "line $3 read $inputs times, line $2 requested as input $outputs times"
        fi
    done

    # Processes the driver starts while it cycles: the kernel's fork events of the host's
    # threads over a few cycles. The tools start one per block and cycle.
    mark
    cycles_mark=$MARK
    tids=" $(ls /proc/$HOST_PID/task | tr '\n' ' ')"
    wait_reads $cycles_mark "$(gpio_of A 3)" "$(gpio_of A 3)"
    cycles=$(reads_since $cycles_mark "$(gpio_of A 3)")
    forks=$(events_since $cycles_mark | sed -n 's/.*sched_process_fork: comm=.* pid=\([0-9]*\) child_comm=.*/\1/p' |
        while read -r tid; do case $tids in *" $tid "*) echo "$tid" ;; esac; done | grep -c .)
    say "# $BACKEND: $forks processes started in $cycles input cycles"
    if [ "$BACKEND" = chardev ]; then
        check_eq processes/per-cycle "no process is started per input cycle" "$forks" 0
    elif [ "$forks" -ge "$cycles" ] && [ "$cycles" -ge 1 ]; then
        pass processes/per-cycle "the tools start processes each input cycle ($forks in $cycles)"
    else
        fail processes/per-cycle "the tools start processes each input cycle" "$forks in $cycles cycles"
    fi
    # One cycle's span: from its first line read (line 3 of chip A, the first block) to its
    # last, in microseconds; the fastest whole cycle of the run, for the comparison of the
    # backends after both runs.
    events_since $start_mark | awk -v pat="gpio_value: ($(input_gpios | tr '\n' '|' | sed 's/|$//')) get " \
        -v first_gpio="$(gpio_of A 3)" '
        function close_cycle() { if (c == 4 && (best == "" || last - first < best)) best = last - first }
        $0 ~ pat { sub(":", "", $4); t = $4 + 0
            if ($0 ~ "gpio_value: " first_gpio " get ") { close_cycle(); first = t; c = 0 }
            if (first != "") { last = t; c++ } }
        END { close_cycle(); if (best != "") printf "%d\n", best * 1e6 }' \
        >/tmp/span-$BACKEND
    say "# $BACKEND: the fastest input cycle over the four inputs: $(cat /tmp/span-$BACKEND) us"

    # Inputs on a chip that does not exist, or no longer does, report status 0.0. Until chip B
    # is removed, the ghost's reads are the only ones that fail. The inputs of the removed chip
    # read 1.0 with status 1.0 before; they keep the value.
    tried="no failed read logged"
    ghost="$GHOST_ERROR"
    [ "$BACKEND" = chardev ] && ghost="gpiochip99 line 0: read failed"
    grep -qF "$ghost" "$HOST_LOG" && tried=tried
    check_eq driver-missing-chip/ghost "an input on a chip that never existed fails its reads: status 0.0" \
        "$tried $(driver_read $((IN_GHOST + 1)))" "tried 0"
    echo 0 >"$SIM/B/live"
    mark
    wait_reads $MARK "$(gpio_of A 3)"
    for index in $IN_B3 $IN_B12; do
        check_eq driver-missing-chip/removed:$index "an input on a removed chip keeps its value, with status 0.0" \
            "$(driver_read "$index") $(driver_read $((index + 1)))" "1 0"
    done

    driver_stop
    check_eq driver-stop/stopped "quit stops the driver" \
        "$(replies_to "DI DO Driver stopped Final")" 1
    check_eq driver-stop/status "dido-host destroys the driver and exits with status 0" \
        "$HOST_STATUS" 0
    if [ "$FAILED" != 0 ]; then
        say "# last lines of the host's output:"
        tail -n 30 "$HOST_LOG" | sed 's/^/#   /' >&7
    fi
}

. /e2e/check_device.sh
. /e2e/noirq.sh
. /e2e/outputs.sh
. /e2e/inputs.sh
. /e2e/counters.sh

echo 1 >"$TRACE/events/gpio/enable"
echo 1 >"$TRACE/events/sched/sched_process_fork/enable"
make_chip A 32
make_chip B 16
say "# $ARCH with gpiod $TOOLS_VERSION tools ($(gpioget --version | head -n 1)): $(uname -r); chips $A_NAME (32 lines, base $A_BASE), $B_NAME (16 lines, base $B_BASE)"
check_tools
save_counts
check_device
save_counts
check_noirq
save_counts
check_driver
check_inputs
check_counters
save_counts
check_outputs
save_counts
# The same checks through the kernel's character device, on fresh chips of the same shape.
for key in A B; do
    echo 0 >"$SIM/$key/live" 2>/dev/null
    rm_chip $key
done
make_chip A 32
make_chip B 16
BACKEND=chardev ID_PREFIX=chardev-
check_driver
check_outputs
check_inputs
check_counters
ID_PREFIX=
if [ "${MEASURE:-0}" = 1 ]; then
    inputs_perf
    counters_perf
fi
tools=$(cat /tmp/span-tools) chardev=$(cat /tmp/span-chardev)
if [ -n "$tools" ] && [ -n "$chardev" ] && [ "$tools" -gt 0 ] &&
    [ $((chardev * 100)) -le "$tools" ]; then
    pass perf/cycle-ratio "one input cycle: chardev $chardev us, tools $tools us (ratio <= 0.01)"
else
    fail perf/cycle-ratio "one input cycle: chardev/tools <= 0.01" "chardev '$chardev' us, tools '$tools' us"
fi
say "# cycle ratio chardev/tools: $(awk -v c="$chardev" -v t="$tools" 'BEGIN { if (t > 0) printf "%.5f", c / t }')"
save_counts
[ "$FAILED" = 0 ]
