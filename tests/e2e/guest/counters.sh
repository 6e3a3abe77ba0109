# SPDX-License-Identifier: MIT
# shellcheck shell=dash disable=SC2086 # busybox ash; sourced by checks.sh
# Pulse counters (Type="CNT") against a real kernel. With the character device the probe
# makes pulses through gpio-sim's pull and reads the count through readTag: every pulse is
# counted, with Edge="rising" and "both", and a count write of 0 resets it; edges made while
# the driver's poll thread is held overflow the kernel's event buffer, and the driver says
# how many were lost. With the tools a counter cannot count: an ERROR at load, status 0.
# Sourced by checks.sh after inputs.sh, whose chip C and probe functions it uses (chip C is
# made afresh here); check_counters runs once per backend, counters_perf once at the end.
METER=0 BESIDE=1

# counter_config FILE EDGE [DRV_ATTRIBUTES [TAGS]]: a counter on line METER of chip C, and
# any further tags.
counter_config() {
    cat >"$1" <<EOF
<Options>
  <Drv LogLevel="3" GpioBackend="$BACKEND" ${3:-}/>
  <settings/>
  <Tags>
    <Tag Name="meter" Type="CNT" Pin="$METER" interface="$(chip_name C)" Edge="$2"/>
    <Tag Name="meter_ok"/>${4:-}
  </Tags>
</Options>
EOF
}

# count_pulses ID EDGE EDGES_PER_PULSE PULSES PERIOD_US [measure]: the probe's pulses, counted
# exactly; with "measure" a count short of them is said, not failed.
count_pulses() {
    local config=/tmp/e2e-counter.xml wanted=$(($3 * $4)) text
    text="Edge=\"$2\" counts each of $4 pulses (period $5 us) exactly, with no edges lost; a write of 0 resets it"
    counter_config $config $2
    run_probe count $PLUGIN $config 0 "$(pull_path $METER)" $4 $5 $3
    say "# counter, Edge=\"$2\", period $5 us: $OUT; $(grep -c "edges lost" /tmp/probe.out) edges-lost lines"
    if [ "${6:-}" = measure ]; then
        case $OUT in
        "counted "*" of $wanted pulses $4 "*) pass $1 "pulses of period $5 us on a counter: the count was read" ;;
        *) fail $1 "pulses of period $5 us on a counter: the count was read" "$OUT" ;;
        esac
        return
    fi
    case $OUT in
    "counted $wanted of $wanted pulses $4 "*" status 1 write0 true reset 0 after_pulse $3")
        if grep -q "edges lost" /tmp/probe.out; then
            fail $1 "$text" "$(grep "edges lost" /tmp/probe.out | head -n 3)"
        else
            pass $1 "$text"
        fi
        ;;
    *) fail $1 "$text" "$OUT" ;;
    esac
}

check_counters() {
    local config=/tmp/e2e-counter.xml began found
    began=$(date +%s)
    make_chip C 16
    set_pull C $METER pull-down
    if [ "$BACKEND" = tools ]; then
        # The tools never read the counter's line: a DI beside it shows that cycles ran.
        counter_config $config rising "" "
    <Tag Name=\"beside\" Type=\"DI\" Pin=\"$BESIDE\" interface=\"$(chip_name C)\"/>
    <Tag Name=\"beside_ok\"/>"
        driver_start $config
        wait_status 2
        found=$(grep -F "[ERROR]" "$HOST_LOG" | grep -cF '"meter" is a counter')
        check_eq counters/tools "with the tools a CNT cannot count: one ERROR at load, status 0 while the DI beside it reads" \
            "$found $(driver_read 1) $(driver_read 3)" "1 0 1"
        driver_stop
    elif [ -x $PROBE ]; then
        count_pulses counters/rising rising 1 10000 1000
        # Each detected edge costs the emulated arm64 guest about 0.6 ms of kernel work, so
        # it makes about 800 pulses a second with both edges detected: fewer, at 1 kHz.
        if [ "$ARCH" = arm64 ]; then
            count_pulses counters/both both 2 5000 1000
        else
            count_pulses counters/both both 2 10000 500
        fi
        check_lost
    fi
    echo 0 >"$SIM/C/live"
    rm_chip C
    say "# $BACKEND: the counters' checks took $(($(date +%s) - began)) s"
}

# The kernel keeps the last 1,024 events of a request; more edges while nothing reads them
# are a gap in the line's sequence numbers, which the driver reports and marks.
check_lost() {
    local config=/tmp/e2e-counter.xml edges=1500 kept warned exact text
    text="$edges edges while the poll thread is held: the kernel keeps 1024, the driver WARNs the rest lost and its status reads 0 for a cycle"
    counter_config $config both 'PollMs="100"'
    run_probe lost $PLUGIN $config 0 "$(pull_path $METER)" $edges
    say "# counter, poll thread held: $OUT; $(grep "edges lost" /tmp/probe.out | tr '\n' ' ')"
    case $OUT in
    "held $edges counted "*)
        kept=${OUT##* }
        warned=$(grep -F "[WARN]" /tmp/probe.out | grep -c "edges lost")
        exact=$(grep -F "[WARN]" /tmp/probe.out | grep -cF "$(chip_name C) line $METER: $((edges - kept)) edges lost")
        check_eq counters/lost "$text" "$kept $warned $exact" "1024 1 1"
        ;;
    *) fail counters/lost "$text" "$OUT" ;;
    esac
}

# The highest pulse rate counted without loss: shorter periods down to back-to-back pulses,
# in the last boot with the gpio trace off (it would cost an event per read).
counters_perf() {
    local period periods="500 250 125 0" began
    # arm64's pulls make about 800 pulses a second whatever the period: back to back only.
    [ "$ARCH" = arm64 ] && periods=0
    began=$(date +%s)
    echo 0 >"$TRACE/events/gpio/enable"
    make_chip C 16
    set_pull C $METER pull-down
    for period in $periods; do
        count_pulses perf-counter/period-$period both 2 10000 $period measure
    done
    echo 0 >"$SIM/C/live"
    rm_chip C
    echo 1 >"$TRACE/events/gpio/enable"
    say "# the counter's rates took $(($(date +%s) - began)) s"
}
