# SPDX-License-Identifier: MIT
# shellcheck shell=dash disable=SC2086 # busybox ash; sourced by checks.sh
# Outputs a plant can rely on, on a real kernel line: the start level (OnStart), the safe
# level (Safe) at a stop, at a watchdog while the host is silent (Drv HostWatchdogMs) and
# when the host process exits with the run active, and a pulse's length (PulseMs), all
# judged from the kernel's gpio_value trace events. Sourced by checks.sh, which calls
# check_outputs once per backend (BACKEND, ID_PREFIX); it uses checks.sh's chips, trace,
# reporting and host helpers, and works on a chip of its own, O, made and removed here.
# Groups: outputs-start, outputs-pulse, outputs-stop, and with dido-e2e-host (a host that
# makes no call between its commands; dido-host reads every tag each refresh)
# outputs-watchdog and outputs-exit.

E2E_HOST=/e2e/dido-e2e-host
OUTPUTS_CONFIG=/tmp/e2e-outputs.xml
PULSES=${PULSES:-5}
PULSE_MS=${PULSE_MS:-100}
WATCHDOG_MS=1000

# line_sets SINCE GPIO: "TIME VALUE" for each gpio_value set event of the line after mark
# SINCE, TIME in seconds.
line_sets() {
    events_since "$1" | awk -v gpio="$2" '{
        for (i = 2; i + 3 <= NF; i++)
            if ($i == "gpio_value:" && $(i + 1) == gpio && $(i + 2) == "set") {
                t = $(i - 1); sub(":", "", t); print t, $(i + 3) } }'
}
# set_values SINCE GPIO: the values the line was set to after mark SINCE, on one line.
set_values() { line_sets "$1" "$2" | awk '{ printf "%s%s", sep, $2; sep = " " }'; }
# mark_time N: the trace time of mark N, in seconds.
mark_time() {
    awk -v m="e2e-mark-$1" '/tracing_mark_write:/ && $NF == m {
        for (i = 2; i <= NF; i++) if ($i == "tracing_mark_write:") { t = $(i - 1); sub(":", "", t); print t; exit } }' \
        "$TRACE/trace"
}
# wait_sets SINCE GPIO VALUE COUNT: waits until the line has been set to VALUE COUNT times
# after mark SINCE.
wait_sets() {
    deadline 30
    while before_deadline; do
        [ "$(line_sets "$1" "$2" | grep -c " $3\$")" -ge "$4" ] && return 0
        sleep 0.1
    done
    return 1
}
# tag_value INDEX: an output's value as the host prints it, the last word of its reply to
# read (dido-host: 'tag 4 "out" DO sim:5 = 1'; dido-e2e-host: '1').
tag_value() {
    driver_cmd read "$1"
    echo "${REPLY##* }"
}
# wait_record INDEX VALUE: waits until the host reads the value in the output's record,
# which follows the line once the driver has set it.
wait_record() {
    local tries=0
    while [ $tries -lt 50 ]; do
        [ "$(tag_value "$1")" = "$2" ] && return 0
        sleep 0.1
        tries=$((tries + 1))
    done
    return 1
}
# check_sets ID TEXT SINCE GPIO EXPECTED: the values the line was set to after mark SINCE,
# repeats of a value counted once, are EXPECTED.
check_sets() {
    check_eq "$1" "$2" "$(set_values "$3" "$4" | tr ' ' '\n' | uniq | tr '\n' ' ' | sed 's/ $//')" "$5"
}

# Tag indexes of the configurations below.
OUT_START_HIGH=0 OUT_START_LOW=1 OUT_SAFE_HIGH=2 OUT_PULSE=3 OUT_LONG_PULSE=4 OUT_PLAIN=5

# write_outputs_config DRV_ATTRIBUTES
write_outputs_config() {
    local o
    o=$(chip_name O)
    cat >"$OUTPUTS_CONFIG" <<EOF
<Options>
  <Drv LogLevel="2" GpioBackend="$BACKEND" $1/>
  <settings/>
  <Tags>
    <Tag Name="start_high" Type="DO" Pin="0" interface="$o" OnStart="1" Safe="0"/>
    <Tag Name="start_low" Type="DO" Pin="1" interface="$o" OnStart="0" Safe="1"/>
    <Tag Name="safe_high" Type="DO" Pin="2" interface="$o" Safe="1"/>
    <Tag Name="pulse" Type="DO" Pin="3" interface="$o" PulseMs="$PULSE_MS"/>
    <Tag Name="long_pulse" Type="DO" Pin="4" interface="$o" PulseMs="600000"/>
    <Tag Name="plain" Type="DO" Pin="5" interface="$o"/>
  </Tags>
</Options>
EOF
}

# The start levels, from the run's first trace events on: each OnStart line is set to its
# level and never to another (with chardev the level is in the line request itself).
check_start_levels() {
    local since=$1 row gpio
    for row in "$OUT_START_HIGH 0 1" "$OUT_START_LOW 1 0"; do
        set -- $row
        gpio=$(gpio_of O "$2")
        wait_sets "$since" "$gpio" "$3" 1
        check_eq outputs-start/on-start-$3 "an OnStart=\"$3\" output is set to $3 from its first traced event, never to another level" \
            "$(set_values "$since" "$gpio" | tr ' ' '\n' | sort -u | tr '\n' ' ')" "$3 "
        check_eq outputs-start/record-$3 "the record of an OnStart=\"$3\" output holds $3" "$(tag_value "$1")" "$3"
    done
}

# Pulses one after another, each once the last one's end is on the line; their lengths
# from the trace times of each 1 and the 0 after it.
check_pulses() {
    local since gpio k reply lengths
    gpio=$(gpio_of O 3)
    mark
    since=$MARK
    k=0
    reply="done"
    while [ $k -lt "$PULSES" ] && [ "$reply" = "done" ]; do
        k=$((k + 1))
        driver_cmd write $OUT_PULSE 1
        reply=$REPLY
        wait_sets $since "$gpio" 0 $k || break
    done
    check_eq outputs-pulse/lines "$PULSES writes of 1 to a PulseMs=\"$PULSE_MS\" output: as many 1s and 0s on the line, in turn" \
        "$(set_values $since "$gpio")" "$(awk -v n="$PULSES" 'BEGIN { for (i = 0; i < n; i++) printf "%s1 0", i ? " " : "" }')"
    lengths=$(line_sets $since "$gpio" | awk '$2 == 1 { up = $1 } $2 == 0 && up != "" { printf "%.3f\n", ($1 - up) * 1000; up = "" }')
    # The line must not be cut short; the 1 ms is for the two clocks (the driver's and the
    # trace's) that measure it.
    if [ -n "$lengths" ] && echo "$lengths" | awk -v p="$PULSE_MS" '$1 < p - 1 { short = 1 } END { exit short }'; then
        pass outputs-pulse/length "no pulse on the line is shorter than PulseMs=\"$PULSE_MS\""
    else
        fail outputs-pulse/length "no pulse on the line is shorter than PulseMs=\"$PULSE_MS\"" "lengths in ms: $(echo "$lengths" | tr "\n" " ")"
    fi
    say "# $BACKEND: $(echo "$lengths" | sort -n | awk -v p="$PULSE_MS" '
        { l[NR] = $1; d = $1 - p; if (d < 0) d = -d; if (d > dev) dev = d; if (d <= 10) near++ }
        END { if (NR == 0) { print "no pulse measured"; exit }
              m = NR % 2 ? l[(NR + 1) / 2] : (l[NR / 2] + l[NR / 2 + 1]) / 2
              printf "%d pulses of PulseMs=%d on the line: median %.1f ms, min %.1f, max %.1f, max deviation %.1f ms, %d within 10 ms\n",
                  NR, p, m, l[1], l[NR], dev, near }')"
    if wait_record $OUT_PULSE 0; then
        pass outputs-pulse/record "the record of a pulse output is 0 once the pulse has ended"
    else
        fail outputs-pulse/record "the record of a pulse output is 0 once the pulse has ended" "read: $(tag_value $OUT_PULSE)"
    fi
}

# A stop: the pulse under way is ended, then the safe levels are set; an output with
# neither is left alone.
check_stop() {
    local stop safe_at
    driver_cmd write $OUT_SAFE_HIGH 0
    driver_cmd write $OUT_PLAIN 1
    driver_cmd write $OUT_LONG_PULSE 1
    check_eq outputs-stop/pulse-record "the record of an output in a pulse holds 1" "$(tag_value $OUT_LONG_PULSE)" 1
    mark
    stop=$MARK
    driver_stop
    check_sets outputs-stop/safe-0 "after stop, a Safe=\"0\" output that was at 1 is set to 0" $stop "$(gpio_of O 0)" 0
    check_sets outputs-stop/safe-1 "after stop, a Safe=\"1\" output that was at 0 is set to 1" $stop "$(gpio_of O 1)" 1
    check_sets outputs-stop/safe-written "after stop, a Safe=\"1\" output written 0 is set to 1" $stop "$(gpio_of O 2)" 1
    check_sets outputs-stop/pulse-ended "after stop, a pulse under way is ended: its line set to 0" $stop "$(gpio_of O 4)" 0
    check_sets outputs-stop/plain "after stop, an output with neither Safe nor PulseMs is not set" $stop "$(gpio_of O 5)" ""
    safe_at=$(line_sets $stop "$(gpio_of O 0)" | awk 'NR == 1 { print $1 }')
    check_eq outputs-stop/order "at a stop the pulse ends before the safe levels are set" \
        "$(line_sets $stop "$(gpio_of O 4)" | awk -v s="${safe_at:-0}" 'NR == 1 { print ($1 <= s) ? "before" : "after" }')" before
    check_eq outputs-stop/info "the stop logs \"3 outputs set to their safe levels\" once" \
        "$(grep -cF "3 outputs set to their safe levels" "$HOST_LOG")" 1
    check_eq outputs-stop/status "dido-host exits with status 0" "$HOST_STATUS" 0
}

# e2e_host_start CONFIG: starts dido-e2e-host as driver_start starts dido-host, so that
# driver_cmd and host_reply serve it too.
e2e_host_start() {
    rm -f "$HOST_IN"
    mkfifo "$HOST_IN"
    : >"$HOST_LOG"
    "$E2E_HOST" "$PLUGIN" "$1" <"$HOST_IN" >"$HOST_LOG" 2>&1 &
    HOST_PID=$!
    exec 4>"$HOST_IN"
    host_reply "dido-e2e-host: driver started with $1" 1
}

# The host writes both outputs off their safe levels and then makes no call: the watchdog
# sets the safe levels; its next call clears the watchdog, and the levels stay.
check_watchdog() {
    local since last fired delay
    mark
    since=$MARK
    driver_cmd write $OUT_START_HIGH 1
    mark
    last=$MARK
    driver_cmd write $OUT_START_LOW 0
    wait_sets $last "$(gpio_of O 0)" 0 1
    check_sets outputs-watchdog/safe-0 "a host silent for HostWatchdogMs: the Safe=\"0\" output written 1 is set to 0" \
        $since "$(gpio_of O 0)" "1 0"
    wait_sets $last "$(gpio_of O 1)" 1 1
    check_sets outputs-watchdog/safe-1 "a host silent for HostWatchdogMs: the Safe=\"1\" output written 0 is set to 1" \
        $since "$(gpio_of O 1)" "0 1"
    fired=$(line_sets $last "$(gpio_of O 0)" | awk '$2 == 0 { print $1; exit }')
    delay=$(awk -v a="$(mark_time $last)" -v b="$fired" 'BEGIN { if (a != "" && b != "") printf "%d", (b - a) * 1000 }')
    say "# $BACKEND: the watchdog set the safe levels ${delay:-?} ms after the host's last call (HostWatchdogMs=$WATCHDOG_MS)"
    if [ -n "$delay" ] && [ "$delay" -ge "$WATCHDOG_MS" ]; then
        pass outputs-watchdog/not-early "the watchdog fires no sooner than HostWatchdogMs after the last call"
    else
        fail outputs-watchdog/not-early "the watchdog fires no sooner than HostWatchdogMs after the last call" "after '${delay}' ms"
    fi
    if grep -F "no call from the host for $WATCHDOG_MS ms: outputs set to their safe levels" "$HOST_LOG" | grep -qF "[WARN]"; then
        pass outputs-watchdog/warn "the watchdog logs one WARN line"
    else
        fail outputs-watchdog/warn "the watchdog logs one WARN line" "$(grep -F "host" "$HOST_LOG")"
    fi
    check_eq outputs-watchdog/record "the records follow the lines to their safe levels" \
        "$(tag_value $OUT_START_HIGH) $(tag_value $OUT_START_LOW)" "0 1"
    deadline 20
    while before_deadline && ! grep -qF "host watchdog is cleared" "$HOST_LOG"; do sleep 0.1; done
    if grep -F "host watchdog is cleared" "$HOST_LOG" | grep -qF "[INFO]"; then
        pass outputs-watchdog/cleared "the host's next call clears the watchdog with an INFO line"
    else
        fail outputs-watchdog/cleared "the host's next call clears the watchdog with an INFO line" "$(grep -F "host" "$HOST_LOG")"
    fi
    check_sets outputs-watchdog/kept "after the watchdog is cleared the output stays at its safe level" \
        $since "$(gpio_of O 0)" "1 0"
}

# The host process leaves with the run active: the run's end still sets the safe levels.
check_exit() {
    local exited
    driver_cmd write $OUT_START_HIGH 1
    driver_cmd write $OUT_START_LOW 0
    mark
    exited=$MARK
    driver_stop exit
    check_eq outputs-exit/status "a host that exits with the run active exits with status 0" "$HOST_STATUS" 0
    check_sets outputs-exit/safe-0 "after the host exits with the run active, a Safe=\"0\" output written 1 is set to 0" \
        $exited "$(gpio_of O 0)" 0
    check_sets outputs-exit/safe-1 "after the host exits with the run active, a Safe=\"1\" output written 0 is set to 1" \
        $exited "$(gpio_of O 1)" 1
}

check_outputs() {
    local start line failed_before=$FAILED
    make_chip O 8
    for line in 0 2 3 4 5; do set_pull O $line pull-down; done
    set_pull O 1 pull-up

    write_outputs_config ""
    mark
    start=$MARK
    driver_start "$OUTPUTS_CONFIG"
    check_start_levels $start
    if [ "$BACKEND" = chardev ]; then
        # Against their pulls: the lines are held at their start levels.
        check_eq outputs-start/held "while the run lasts the start levels stay on the lines, against their pulls" \
            "$(cat /sys/devices/platform/$O_DEV/$O_NAME/sim_gpio0/value) $(cat /sys/devices/platform/$O_DEV/$O_NAME/sim_gpio1/value)" "1 0"
    fi
    check_pulses
    check_stop

    if [ -x "$E2E_HOST" ]; then
        write_outputs_config "HostWatchdogMs=\"$WATCHDOG_MS\""
        mark
        start=$MARK
        e2e_host_start "$OUTPUTS_CONFIG"
        wait_sets $start "$(gpio_of O 0)" 1 1
        check_watchdog
        check_exit
    else
        say "# no $E2E_HOST in this guest: the watchdog and exit checks are left out"
    fi
    if [ "$FAILED" != "$failed_before" ]; then
        say "# last lines of the host's output:"
        tail -n 30 "$HOST_LOG" | sed 's/^/#   /' >&7
    fi
    echo 0 >"$SIM/O/live"
    rmdir "$SIM/O/bank0" "$SIM/O"
}
