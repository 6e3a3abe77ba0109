# SPDX-License-Identifier: MIT
# shellcheck shell=dash disable=SC2086 # busybox ash; sourced by checks.sh
# A chip without interrupts: our module dido_noirq (tests/e2e/noirq), eight lines kept in
# memory, with neither to_irq nor set_config. On it the kernel refuses edge detection and
# debounce (ENXIO) and drops a bias without an error. check --device must report what it
# refused on each line the way the trial request reports it, and nothing for the same
# settings on gpio-sim; the driver must poll the chip with one WARN naming it. Sourced by
# checks.sh, which calls check_noirq while chip A exists and no driver runs; it writes the
# groups noirq-check-device and noirq-run.
NOIRQ_LEVELS=/sys/module/dido_noirq/parameters/levels

# noirq_finding ID TEXT OUTPUT LINE KIND TEXT: passes when OUTPUT has exactly one finding of
# KIND (error or warning) at LINE, and it holds TEXT.
noirq_finding() {
    local found
    found=$(printf '%s\n' "$3" | grep -cF "$NOIRQ_CONFIG:$4: $5: $6")
    if [ "$found" = 1 ]; then
        pass "$1" "$2"
    else
        fail "$1" "$2" "$found lines '$NOIRQ_CONFIG:$4: $5: $6' in the output above"
    fi
}

# noirq_tags PREFIX CHIP PIN: a DI with DebounceMs, a CNT and a DI with Bias on lines PIN to
# PIN + 2 of CHIP, each followed by its status record.
noirq_tags() {
    local prefix=$1 chip=$2 pin=$3 row
    # shellcheck disable=SC2089,SC2090 # the quotes are the XML's
    for row in 'contact DI DebounceMs="20"' 'meter CNT' 'dry DI Bias="pull-up"'; do
        set -- $row
        echo "    <Tag Name=\"$prefix$1\" Type=\"$2\" Pin=\"$pin\" interface=\"$chip\" ${3:-}/>"
        echo "    <Tag Name=\"$prefix${1}_ok\"/>"
        pin=$((pin + 1))
    done
}

# noirq_wait_value INDEX VALUE: waits until the tag reads VALUE; VALUE is what it read last.
noirq_wait_value() {
    deadline 20
    while before_deadline; do
        VALUE=$(driver_read $1)
        [ "$VALUE" = "$2" ] && return 0
        sleep 0.2
    done
    return 1
}

check_noirq() {
    local a n out status began found noedges
    began=$(date +%s)
    if ! insmod /lib/modules/dido_noirq.ko; then
        fail noirq-check-device/module "the module of a chip without interrupts loads" "insmod failed"
        return
    fi
    a=$(chip_name A)
    n=$(gpiodetect | sed -n 's/^\(gpiochip[0-9]*\) \[dido-noirq\] (8 lines)$/\1/p')
    if [ -z "$n" ]; then
        fail noirq-check-device/module "gpiodetect lists the 8-line chip \"dido-noirq\"" "$(gpiodetect)"
        rmmod dido_noirq
        return
    fi
    # The same settings on both chips: file lines 5 to 10 on the chip without interrupts,
    # 11 to 16 on gpio-sim.
    NOIRQ_CONFIG=/tmp/e2e-noirq.xml
    cat >"$NOIRQ_CONFIG" <<EOF
<Options>
  <Drv GpioBackend="chardev"/>
  <settings/>
  <Tags>
$(noirq_tags "" $n 1)
$(noirq_tags sim_ $a 24)
  </Tags>
</Options>
EOF
    out=$("$DIDO_HOST" check --device "$NOIRQ_CONFIG" 2>&1)
    status=$?
    say "# check --device on $n (dido-noirq) and $a (gpio-sim):"
    printf '%s\n' "$out" | sed 's/^/#   /' >&7

    check_eq noirq-check-device/status \
        "check --device exits with status 2: a counter that cannot count is an error" "$status" 2
    noedges="the chip has no interrupt for the line, so the kernel detects no edges on it"
    noirq_finding noirq-check-device/contact-debounce "DebounceMs=\"20\" on $n: refused, polled without it" \
        "$out" 5 warning "tag \"contact\": $n line 1: the kernel refuses DebounceMs 20 on the line (No such device or address): the driver polls the line without it"
    noirq_finding noirq-check-device/contact-edges "a DI on $n: no edges, polled" \
        "$out" 5 warning "tag \"contact\": $n line 1: $noedges: the driver polls it every cycle instead"
    noirq_finding noirq-check-device/meter "a CNT on $n: no edges, an error" \
        "$out" 7 error "tag \"meter\": $n line 2: $noedges: the counter counts nothing and its status record reads 0.0"
    noirq_finding noirq-check-device/dry-edges "a DI with Bias=\"pull-up\" on $n: no edges, polled" \
        "$out" 9 warning "tag \"dry\": $n line 3: $noedges: the driver polls it every cycle instead"
    # gpiolib drops a bias the chip cannot set and still shows it in the line info: there is
    # nothing to report of it. So four findings in all.
    check_eq noirq-check-device/count "four findings on $n, none of the bias the kernel drops" \
        "$(printf '%s\n' "$out" | grep -cE "^$NOIRQ_CONFIG:[0-9]+: ")" 4
    if printf '%s\n' "$out" | grep -qE "^$NOIRQ_CONFIG:1[1-6]:"; then
        fail noirq-check-device/gpio-sim "the same settings on gpio-sim have no finding" "$out"
    else
        pass noirq-check-device/gpio-sim "the same settings on gpio-sim have no finding"
    fi

    # The run: a DI on the chip is polled, with one WARN naming the chip, and its value follows
    # the line's level (inverted: level 1 reads 0).
    cat >"$NOIRQ_CONFIG" <<EOF
<Options>
  <Drv GpioBackend="chardev" PollMs="100"/>
  <settings/>
  <Tags>
    <Tag Name="contact" Type="DI" Pin="1" interface="$n"/>
    <Tag Name="contact_ok"/>
  </Tags>
</Options>
EOF
    echo 0 >$NOIRQ_LEVELS
    driver_start "$NOIRQ_CONFIG"
    noirq_wait_value 0 1
    check_eq noirq-run/low "line 1 of $n at level 0 reads 1, status 1" "$VALUE $(driver_read 1)" "1 1"
    echo 2 >$NOIRQ_LEVELS
    noirq_wait_value 0 0
    check_eq noirq-run/high "line 1 of $n at level 1 reads 0 at a later cycle, status 1" \
        "$VALUE $(driver_read 1)" "0 1"
    echo 0 >$NOIRQ_LEVELS
    noirq_wait_value 0 1
    check_eq noirq-run/low-again "line 1 of $n back at level 0 reads 1" "$VALUE" 1
    driver_stop
    found=$(grep -F "[WARN]" "$HOST_LOG" | grep -cF "$n cannot detect edges on its lines: its inputs are polled")
    check_eq noirq-run/warn \
        "one WARN \"$n cannot detect edges on its lines: its inputs are polled\" in a run of many cycles" \
        "$found $(grep -c "cannot detect edges" "$HOST_LOG")" "1 1"
    check_eq noirq-run/stop "dido-host stops the driver and exits with status 0" "$HOST_STATUS" 0
    rmmod dido_noirq || fail noirq-run/unload "the module unloads once the driver released its lines" "rmmod failed"
    say "# the chip without interrupts took $(($(date +%s) - began)) s"
}
