# SPDX-License-Identifier: MIT
# shellcheck shell=dash disable=SC2086 # busybox ash; sourced by checks.sh
# dido-host check --device against the live gpio-sim chips, with the real tools of the
# guest's generation. Sourced by checks.sh, which calls check_device once its chips A (32
# lines) and B (16 lines) exist and no driver runs; it uses checks.sh's chip_name,
# hold_lines, release_lines, pass and fail, and writes the group check-device.

# device_finding ID TEXT OUTPUT LINE TEXT: passes when OUTPUT has an error at LINE with TEXT.
device_finding() {
    if printf '%s\n' "$3" | grep -qF "$DEVICE_CONFIG:$4: error: $5"; then
        pass "$1" "$2"
    else
        fail "$1" "$2" "no line '$DEVICE_CONFIG:$4: error: $5' in:" "$3"
    fi
}

check_device() {
    local a b label out status
    DEVICE_CONFIG=/tmp/e2e-device.xml
    a=$(chip_name A)
    b=$(chip_name B)
    label=$(gpiodetect | sed -n "s/^$b \[\(.*\)\] (.*/\1/p")
    # Lines 7 to 9 are served; 10 to 13 are not, each for its own reason.
    cat >"$DEVICE_CONFIG" <<EOF
<Options>
  <settings>
    <interface Name="bylabel" Label="$label"/>
    <interface Name="nolabel" Label="no-such-label"/>
  </settings>
  <Tags>
    <Tag Name="door" Type="DI" Pin="3" interface="$a"/>
    <Tag Name="door_ok"/>
    <Tag Name="lamp" Type="DO" Pin="15" interface="bylabel"/>
    <Tag Name="short" Type="DO" Pin="16" interface="bylabel"/>
    <Tag Name="ghost" Type="DO" Pin="1" interface="gpiochip99"/>
    <Tag Name="unlabelled" Type="DO" Pin="1" interface="nolabel"/>
    <Tag Name="held" Type="DO" Pin="5" interface="$a"/>
  </Tags>
</Options>
EOF
    if ! hold_lines A 5=1; then
        fail check-device/held "a gpioset holds line 5 of $a for the check" "it did not take the line"
    fi
    out=$("$DIDO_HOST" check --device "$DEVICE_CONFIG" 2>&1)
    status=$?
    release_lines

    if [ $status = 2 ]; then
        pass check-device/status "check --device exits with status 2 on errors"
    else
        fail check-device/status "check --device exits with status 2 on errors" "status $status:" "$out"
    fi
    if printf '%s\n' "$out" | grep -qE "^$DEVICE_CONFIG:(7|8|9):"; then
        fail check-device/served "tags the chips serve have no finding" "$out"
    else
        pass check-device/served "tags the chips serve have no finding"
    fi
    device_finding check-device/short "a pin beyond the chip's lines" "$out" 10 \
        "tag \"short\": pin 16 is beyond the 16 lines of $b (0 to 15)"
    device_finding check-device/missing-chip "a chip that is not there" "$out" 11 \
        "tag \"ghost\": on the device there is no chip \"gpiochip99\""
    device_finding check-device/label "a label no chip carries" "$out" 12 \
        "tag \"unlabelled\": on the device no chip carries the label \"no-such-label\""
    device_finding check-device/held "a line another consumer holds" "$out" 13 \
        "tag \"held\": line 5 of $a is held by \"gpioset\""
}
