# SPDX-License-Identifier: MIT
# shellcheck shell=dash disable=SC2086 # busybox ash; sourced by checks.sh
# The inputs' line settings against a real kernel: bias and line names with either backend;
# with the character device also edge events, polling without them and debounce; and the
# figures of docs/PERFORMANCE.md from dido-e2e-probe. Sourced by checks.sh, whose chips,
# trace, host and reporting functions it uses; check_inputs runs once per backend with
# BACKEND and ID_PREFIX set, inputs_perf at the end of the boot that measures (MEASURE=1).
PROBE=/e2e/dido-e2e-probe

# Chip C: 16 lines, two of them named as a device tree's gpio-line-names would.
DOOR=2 WINDOW=5 BIAS_UP=9 BIAS_DOWN=10 EDGE=12 PERF=13
IN_DOOR=0 IN_WINDOW=2 IN_UP=4 IN_DOWN=6 IN_NOWHERE=8

# inputs_config FILE DRV_ATTRIBUTES: the tags above on chip C.
inputs_config() {
    local c
    c=$(chip_name C)
    cat >"$1" <<EOF
<Options>
  <Drv LogLevel="1" GpioBackend="$BACKEND" $2/>
  <settings/>
  <Tags>
    <Tag Name="door" Type="DI" Line="e2e-door"/>
    <Tag Name="door_status"/>
    <Tag Name="window" Type="DI" Line="e2e-window"/>
    <Tag Name="window_status"/>
    <Tag Name="up" Type="DI" Pin="$BIAS_UP" interface="$c" Bias="pull-up"/>
    <Tag Name="up_status"/>
    <Tag Name="down" Type="DI" Pin="$BIAS_DOWN" interface="$c" Bias="pull-down"/>
    <Tag Name="down_status"/>
    <Tag Name="nowhere" Type="DI" Line="e2e-nowhere"/>
    <Tag Name="nowhere_status"/>
  </Tags>
</Options>
EOF
}

# pull_path LINE: gpio-sim's pull attribute of a line of chip C; sim_pull LINE: its value.
pull_path() { echo "/sys/devices/platform/$C_DEV/$C_NAME/sim_gpio$1/pull"; }
sim_pull() { cat "$(pull_path "$1")"; }

# run_probe ARGUMENT...: OUT is the line of figures dido-e2e-probe printed, or its error and
# the last lines of its output (the driver's own lines share it).
run_probe() {
    $PROBE "$@" >/tmp/probe.out 2>&1
    OUT=$(grep -E '^(edges|pulses|inputs|counted|held) [0-9]' /tmp/probe.out | tail -n 1)
    [ -n "$OUT" ] || OUT="no figures: $(tail -n 5 /tmp/probe.out | tr '\n' '|')"
}

# toggle_door: a mark, then the door line pulled the other way; WANT is what it reads then.
toggle_door() {
    local level=pull-up
    WANT=0
    [ "$(sim_pull $DOOR)" = pull-up ] && level=pull-down WANT=1
    mark
    set_pull C $DOOR $level
}

# wait_status INDEX: waits until the input's status record reads 1 (its first good read).
wait_status() {
    deadline 30
    while before_deadline; do
        [ "$(driver_read $(($1 + 1)))" = 1 ] && return 0
        sleep 0.2
    done
    return 1
}

# Bias and line names, and with the character device an edge seen before the next cycle.
check_inputs() {
    local c config=/tmp/e2e-inputs.xml poll=300 found tries reads value info began
    began=$(date +%s)
    make_chip C 16 $DOOR=e2e-door $WINDOW=e2e-window
    c=$(chip_name C)
    set_pull C $DOOR pull-up
    set_pull C $WINDOW pull-up
    set_pull C $BIAS_UP pull-down
    set_pull C $BIAS_DOWN pull-up
    # A long pause with the character device: an edge must not wait for the next cycle.
    [ "$BACKEND" = chardev ] && poll=5000
    inputs_config $config "PollMs=\"$poll\""
    driver_start $config
    wait_status $IN_UP

    # The bias set in the request (chardev) or by every gpioget (tools) is what gpio-sim
    # applies to the line: its pull follows, whatever it was before.
    check_eq inputs-bias/pull-up "Bias=\"pull-up\" reaches $c line $BIAS_UP: gpio-sim's pull, and the input reads 0" \
        "$(sim_pull $BIAS_UP) $(driver_read $IN_UP) $(driver_read $((IN_UP + 1)))" "pull-up 0 1"
    check_eq inputs-bias/pull-down "Bias=\"pull-down\" reaches $c line $BIAS_DOWN: gpio-sim's pull, and the input reads 1" \
        "$(sim_pull $BIAS_DOWN) $(driver_read $IN_DOWN) $(driver_read $((IN_DOWN + 1)))" "pull-down 1 1"
    if [ "$BACKEND" = chardev ]; then
        # The request is held: the line info shows the bias ("pull-up" in 1.x, "bias=pull-up" in 2.x).
        if [ "$GENERATION" = 2 ]; then info=$(gpioinfo -c "$c"); else info=$(gpioinfo "$c"); fi
        info=$(echo "$info" | grep -E "line +$BIAS_UP:")
        case $info in
        *pull-up*) pass inputs-bias/line-info "the line info of the held line shows its pull-up bias" ;;
        *) fail inputs-bias/line-info "the line info of the held line shows its pull-up bias" "gpioinfo: $info" ;;
        esac
    fi

    # Names bind: door and window are lines 2 and 5 of chip C, pulled up (0.0); an unbound
    # tag would read line 0's pull-down (1.0).
    for row in "$IN_DOOR e2e-door $DOOR" "$IN_WINDOW e2e-window $WINDOW"; do
        set -- $row
        found="line \"$2\" is $c line $3"
        if grep -qF "$found" "$HOST_LOG"; then
            pass inputs-line/$2:log "the driver logs \"...$found\""
        else
            fail inputs-line/$2:log "the driver logs \"...$found\"" "$(grep -F "line \"" "$HOST_LOG")"
        fi
        check_eq inputs-line/$2 "Line=\"$2\" reads $c line $3 (pulled up: 0) with status 1" \
            "$(driver_read $1) $(driver_read $(($1 + 1)))" "0 1"
    done
    found=$(grep -F '"e2e-nowhere"' "$HOST_LOG" | grep -F "[WARN]")
    check_eq inputs-line/missing "a name no chip has: a WARN line, and status 0" \
        "$([ -n "$found" ] && echo warned) $(driver_read $((IN_NOWHERE + 1)))" "warned 0"

    if [ "$BACKEND" = chardev ]; then
        # A cycle reads all lines of the request with gpio_value events, the kernel's edge
        # handling only the line that changed: no read of the window line between the
        # change and the read means no cycle ran. One that falls in between (one in 5 s)
        # spoils the try, not the check.
        tries=0
        while [ $tries -lt 3 ]; do
            tries=$((tries + 1))
            toggle_door
            value=$(driver_read $IN_DOOR)
            reads=$(reads_since $MARK "$(gpio_of C $WINDOW)")
            [ "$reads" = 0 ] && break
        done
        check_eq inputs-events/before-cycle \
            "with PollMs=5000, an edge reaches readTag with no cycle read since ($tries tries)" \
            "$value $reads" "$WANT 0"
    fi
    driver_stop
    [ "$BACKEND" = chardev ] && check_polled
    [ "$BACKEND" = chardev ] && [ -x $PROBE ] && check_debounce
    echo 0 >"$SIM/C/live"
    rm_chip C
    say "# $BACKEND: the input settings' checks took $(($(date +%s) - began)) s"
}

# InputEvents="0": an edge changes nothing until a cycle reads the line, and cycles go on.
# Each try starts from a value a cycle has read: the first cycle's, or the last try's.
check_polled() {
    local config=/tmp/e2e-polled.xml tries=0 old value reads
    inputs_config $config 'PollMs="2000" InputEvents="0"'
    driver_start $config
    wait_status $IN_DOOR
    while [ $tries -lt 5 ]; do
        tries=$((tries + 1))
        toggle_door
        old=$((1 - WANT))
        value=$(driver_read $IN_DOOR)
        reads=$(reads_since $MARK "$(gpio_of C $WINDOW)")
        [ "$reads" = 0 ] && break
        wait_reads $MARK "$(gpio_of C $WINDOW)" # a cycle after the change, whenever the last came
    done
    check_eq inputs-polled/no-event "InputEvents=\"0\": before a cycle reads the line, readTag keeps the old value ($tries tries)" \
        "$value $reads" "$old 0"
    if wait_reads $MARK "$(gpio_of C $DOOR)"; then
        check_eq inputs-polled/cycle "InputEvents=\"0\": the next cycles read the change" \
            "$(driver_read $IN_DOOR)" "$WANT"
    else
        fail inputs-polled/cycle "InputEvents=\"0\": the cycles go on reading the line" \
            "trace: $(events_since $MARK | grep gpio_ | tail -n 5 | tr '\n' '|')"
    fi
    driver_stop
}

# DebounceMs="100": pulses of a few milliseconds never reach readTag, 400 ms ones do, both
# edges each. The probe makes the pulses and samples readTag every millisecond.
check_debounce() {
    local config=/tmp/e2e-debounce.xml out
    set_pull C $EDGE pull-down
    cat >$config <<EOF
<Options>
  <Drv LogLevel="3" GpioBackend="chardev"/>
  <settings/>
  <Tags>
    <Tag Name="contact" Type="DI" Pin="$EDGE" interface="$(chip_name C)" DebounceMs="100"/>
    <Tag Name="contact_status"/>
  </Tags>
</Options>
EOF
    run_probe pulses $PLUGIN $config 0 "$(pull_path $EDGE)" 5 300 10
    out=$OUT
    say "# debounce 100 ms, short pulses: $out"
    case $out in
    "pulses 10 "*" changes 0 final 1")
        set -- $out
        if awk -v w="$6" 'BEGIN { exit !(w < 100) }'; then
            pass inputs-debounce/short "DebounceMs=\"100\" filters 10 pulses of ${4}..${6} ms"
        else
            fail inputs-debounce/short "DebounceMs=\"100\" filters short pulses" "a pulse took $6 ms: $out"
        fi
        ;;
    *) fail inputs-debounce/short "DebounceMs=\"100\" filters 10 pulses of 5 ms" "$out" ;;
    esac
    run_probe pulses $PLUGIN $config 0 "$(pull_path $EDGE)" 400 400 3
    out=$OUT
    say "# debounce 100 ms, long pulses: $out"
    case $out in
    "pulses 3 "*" changes 6 final 1") pass inputs-debounce/long "DebounceMs=\"100\" passes 3 pulses of 400 ms, both edges" ;;
    *) fail inputs-debounce/long "DebounceMs=\"100\" passes 3 pulses of 400 ms, both edges" "$out" ;;
    esac
}

# The figures, side by side in one boot: edge to readTag with events (edges at random times,
# and back to back) and with polling, and the cycle over 600 inputs against bare reads. Goals
# are said, not judged: the guest is an emulated single CPU on a shared machine; the check is
# that every measurement completed. The gpio trace is off meanwhile: it would cost an event
# per line read.
inputs_perf() {
    local config=/tmp/e2e-perf.xml out lines reads began
    began=$(date +%s)
    echo 0 >"$TRACE/events/gpio/enable"
    make_chip C 16
    set_pull C $PERF pull-down
    for row in "events 300 1 10" "events-back-to-back 300 1 0" "polling 10 0 10"; do
        set -- $row
        cat >$config <<EOF
<Options>
  <Drv LogLevel="3" GpioBackend="chardev" PollMs="$2" InputEvents="$3"/>
  <settings/>
  <Tags>
    <Tag Name="edge" Type="DI" Pin="$PERF" interface="$(chip_name C)"/>
    <Tag Name="edge_status"/>
  </Tags>
</Options>
EOF
        run_probe latency $PLUGIN $config 0 "$(pull_path $PERF)" 1000 $4
        out=$OUT
        say "# edge to readTag, $1, PollMs=$2: $out"
        case $out in
        "edges 1000 seen 1000 missed 0 "*) pass perf-edges/$1 "edge to readTag, $1 (PollMs=$2): every one of 1000 edges seen" ;;
        *) fail perf-edges/$1 "edge to readTag, $1 (PollMs=$2): every one of 1000 edges seen" "$out" ;;
        esac
        say "# goal p99 <= 1000 us and <= 0.01 of PollMs=$2: $(echo "$out" | awk -v poll="$2" \
            '{ print ($10 <= 1000 && $10 <= poll * 10 ? "met" : "not met") }')"
    done
    echo 0 >"$SIM/C/live"
    rm_chip C

    # arm64's kernel numbers at most 512 GPIOs: 448 lines there, beside chip A and the board's.
    lines=600
    [ "$ARCH" = arm64 ] && lines=448
    reads=$(((lines + 63) / 64))
    make_chip D $lines
    run_probe cycle $PLUGIN "$D_NUM" $lines 200
    out=$OUT
    say "# cycle over $lines inputs: $out"
    case $out in
    "inputs $lines reads $reads cycles 200 "*)
        pass perf-cycle600/measured "the cycle over $lines inputs and $reads bare GET_VALUES calls, 200 each"
        say "# goal driver/bare <= 2: $(echo "$out" | awk '{ print ($16 <= 2 ? "met" : "not met") }')"
        ;;
    *) fail perf-cycle600/measured "the cycle over 600 inputs against bare GET_VALUES calls" "$out" ;;
    esac
    echo 0 >"$SIM/D/live"
    rm_chip D
    echo 1 >"$TRACE/events/gpio/enable"
    say "# the measurements took $(($(date +%s) - began)) s"
}
