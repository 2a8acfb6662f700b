#!/usr/bin/env bash
# End-to-end cases of QuorvelLoader.exe, the Windows window, under Wine: window_driver.exe starts
# it and drives it by window messages; this script sets up the simulated adapter and checks its
# event log and flash.
#
#   window_cases.sh CASE STATE_DIR
#
# STATE_DIR is the fixture's (window_fixture.sh): its display and Wine prefix. The environment
# names QUORVEL_WINDOW (QuorvelLoader.exe), QUORVEL_WINDOW_DRIVER (window_driver.exe),
# QUORVEL_LOADER (quorvel-loader.exe, for the image an upload sends) and QUORVEL_SOURCE_DIR.
set -uo pipefail

case_name=$1
state=$2

export LC_ALL=C.UTF-8
export WINEPREFIX=$state/prefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
DISPLAY=$(cat "$state/display") || { echo "the fixture's display is missing" >&2; exit 1; }
export DISPLAY

work=$(mktemp -d "$PWD/window_case.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$QUORVEL_SOURCE_DIR/examples/blink.hex" blink.hex

# Bytes of the image an upload sends.
upload_bytes=32576
# The probe's wait and resends: 100 resends, each after 5 ticks of 10 ms.
probe_span_ms=5000

# The last program run through Wine and its exit status, for fail().
ran=()
ran_status=

fail() {
    {
        echo "FAIL ($case_name): $*"
        if ((${#ran[@]})); then
            echo "--- the last program: ${ran[*]}"
            echo "--- its exit status: $ran_status"
        fi
        if [[ -s driver.txt ]]; then
            echo "--- the driver's output (driver.txt):"
            cat driver.txt
        else
            echo "--- the driver's output (driver.txt): (empty)"
        fi
        [[ -s tool.txt ]] && { echo "--- the last program's output:"; cat tool.txt; }
    } >&2
    exit 1
}

# Wine's name of a path on the build machine.
windows_path() {
    local path=${1//\//\\}
    echo "Z:$path"
}

# A simulated-adapter configuration: the log and flash dump in the case's folder, then $1.
simulate() {
    printf 'log = Z:%s/events.log\n%b' "$work" "${1:-}" >sim.conf
    export QUORVEL_SIM_CONFIG="Z:$work/sim.conf"
}

# How long the simulated bootloader waits for the probe after a reset, in ms: far beyond the
# adapter's own 2 s, which a loaded machine can make the program miss between the reset and its
# next probe (loader_cases.sh host-stall); the upload would then end with no answer.
probe_window_ms=600000

# adapter SERIAL DESCRIPTION: the configuration lines of one adapter, with \n escapes for simulate.
adapter() {
    printf 'adapter = %s | %s\\nflash_out = Z:%s/flash-%s.bin\\nprobe_window_ms = %s\\n' "$1" "$2" \
        "$work" "$1" "$probe_window_ms"
}

# The window's options.
window_options=(--simulate)

# drive STEP...: starts the window with window_options and runs the steps.
drive() {
    ran=(wine "$QUORVEL_WINDOW_DRIVER" "$(windows_path "$QUORVEL_WINDOW")" "${window_options[@]}" --
        "$@")
    "${ran[@]}" >>driver.txt 2>&1 </dev/null
    ran_status=$?
    ((ran_status == 0)) || fail "the driver failed"
}

# Pixels at 96 dpi between the end of one check box's caption and the next check box, as drawn.
caption_room=8

# Seconds within which the list follows an adapter that came or went while no upload runs.
follow_s=5

# The simulated flash holds exactly the image quorvel-loader.exe makes of blink.hex.
expect_flash_holds_image() {
    ran=(wine "$QUORVEL_LOADER" image blink.hex --output image.bin)
    "${ran[@]}" >tool.txt 2>&1 </dev/null
    ran_status=$?
    ((ran_status == 0)) || fail "quorvel-loader.exe image failed"
    [[ $(stat -c %s image.bin) == "$upload_bytes" ]] || fail "image.bin is not $upload_bytes bytes"
    cmp -s -n "$upload_bytes" image.bin flash-QV000001.bin || fail "the simulated flash differs from the image"
}

# The simulated adapter's event log, without the Windows line ends.
events() {
    tr -d '\r' <events.log
}

# The line calls and the restore-boot command in the event log, one "CALL dtr rts" a line.
line_steps() {
    awk '$2 ~ /^FT_(Set|Clr)(Dtr|Rts)$/ {
             d = ""; r = ""
             for (i = 3; i <= NF; ++i) { if ($i ~ /^dtr=/) d = substr($i, 5); if ($i ~ /^rts=/) r = substr($i, 5) }
             print $2, d, r; last = d " " r
         }
         $2 == "FT_Write" && / length=12 / { print "restore", last }' < <(events)
}

case "$case_name" in
list-0)
    simulate
    drive count 0 selected -1 field "Connect adapter first"
    ;;
list-1)
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    drive count 1 item 0 "Quorvel USB adapter" selected 0 field "Quorvel USB adapter"
    ;;
list-3)
    # The driver's order, not sorted; equal descriptions stay two entries.
    simulate "$(adapter QV000003 'Workbench B')$(adapter QV000001 'Quorvel USB adapter')$(adapter QV000002 'Quorvel USB adapter')"
    drive count 3 item 0 "Workbench B" item 1 "Quorvel USB adapter" item 2 "Quorvel USB adapter" \
        selected 0 field "Workbench B"
    ;;
upload)
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    drive upload "$(windows_path "$work/blink.hex")" upload-disabled \
        message "Upload finished successful." upload-enabled range "$upload_bytes" \
        progress "$upload_bytes" no-message 1
    expect_flash_holds_image
    ;;
damaged-hex)
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    # The third line's checksum is wrong.
    head -n 2 blink.hex >bad.hex
    sed -n 3p blink.hex | sed 's/..\r\?$/00/' >>bad.hex
    tail -n +4 blink.hex >>bad.hex
    drive upload "$(windows_path "$work/bad.hex")" message-has "bad.hex:3: checksum" \
        upload-enabled progress 0
    ! grep -qE ' FT_(Open|OpenEx|Write) ' < <(events) || fail "the adapter was opened or written to"
    ;;
silent-adapter)
    simulate "$(adapter QV000001 'Quorvel USB adapter')silent = true\n"
    drive upload "$(windows_path "$work/blink.hex")" upload-disabled \
        message "There is no answer from the adapter." no-message 3 upload-enabled progress 0
    # The probe's waits last as long as on Linux: ticks of 10 ms of steady time.
    read -r first last count < <(awk '$2 == "FT_Write" && / data=C1$/ { if (!n) f = $1; l = $1; ++n }
                                      END { print f, l, n }' < <(events))
    [[ $count == 101 ]] || fail "$count probes sent, expected 101"
    span_ms=$(((last - first) / 1000))
    echo "probe span: $span_ms ms for 100 waits of 5 ticks (nominal $probe_span_ms ms)"
    ((span_ms >= probe_span_ms)) || fail "the probe's waits ended early: $span_ms ms"
    ((span_ms < probe_span_ms * 4)) || fail "the probe's waits took $span_ms ms"
    ;;
unplugged-adapter)
    # Pulled out after block 100 and not back: every driver call fails from then on. The window
    # says the adapter went away, with the reason below, within seconds, and never success.
    simulate "$(adapter QV000001 'Quorvel USB adapter')unplug_after_block = 100\n"
    started=$(date +%s)
    drive upload "$(windows_path "$work/blink.hex")" upload-disabled \
        message-reason "The adapter went away during the upload: the upload was stopped. Plug it in again and upload again." \
        "status 4, an I/O error" no-message 3 upload-enabled
    took=$(($(date +%s) - started))
    echo "unplugged adapter: the window took $took s from its start to the end"
    # The block phase's resends alone would take about 110 s (generous: Wine on a shared machine).
    ((took < 60)) || fail "the end took $took s"
    grep -q ' unplugged ' < <(events) || fail "the adapter was not pulled out"
    ;;
invert-restore-boot)
    # Wired inverted, holding a firmware written without the bootloader's jump.
    simulate "$(adapter QV000001 'Quorvel USB adapter')inverted = true\nflash = application\n"
    drive click invert click restore upload "$(windows_path "$work/blink.hex")" \
        message "Upload finished successful." upload-enabled
    expect_flash_holds_image
    grep -q ' restore-boot .*result=written' < <(events) || fail "the restore-boot command was not written"
    expected=$'FT_ClrDtr 0 0\nFT_ClrRts 0 0
FT_SetDtr 1 0\nFT_SetRts 1 1
FT_ClrRts 1 0
restore 1 0
FT_SetDtr 1 0\nFT_SetRts 1 1
FT_ClrDtr 0 1\nFT_ClrRts 0 0
FT_ClrDtr 0 0\nFT_ClrRts 0 0'
    seen=$(line_steps)
    [[ $seen == "$expected" ]] || fail "line order:
$seen
expected:
$expected"
    ;;
about)
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    drive about upload-enabled
    ;;
no-driver)
    # Where the program looked, after the message.
    window_options=(--driver "$(windows_path "$work/nowhere/ftd2xx.dll")")
    drive message-reason "Can't load FTDI driver." \
        "looked only at $(windows_path "$work/nowhere/ftd2xx.dll") (--driver)" exits
    ;;
follow-adapters)
    # The selected adapter stays selected, by serial number, as another comes before it and goes.
    simulate "$(adapter QV000002 'Second adapter')present = Z:$work/plug2\n$(adapter QV000001 'First adapter')"
    plug=$(windows_path "$work/plug2")
    drive count 1 item 0 "First adapter" selected 0 \
        touch "$plug" wait-count 2 "$follow_s" item 0 "Second adapter" selected 1 field "First adapter" \
        remove "$plug" wait-count 1 "$follow_s" selected 0 field "First adapter"
    ;;
follow-last-adapter)
    # "Connect adapter first" goes with the first adapter and comes back with the last.
    simulate "$(adapter QV000001 'Only adapter')present = Z:$work/plug\n"
    plug=$(windows_path "$work/plug")
    drive count 0 field "Connect adapter first" \
        touch "$plug" wait-count 1 "$follow_s" selected 0 field "Only adapter" \
        remove "$plug" wait-count 0 "$follow_s" selected -1 field "Connect adapter first"
    ;;
follow-after-upload)
    # An adapter plugged in during an upload is listed only once it ended.
    simulate "timing = realistic\nprogramming_ms = 10\n$(adapter QV000001 'First adapter')$(adapter QV000002 'Second adapter')present = Z:$work/plug2\n"
    drive upload "$(windows_path "$work/blink.hex")" upload-disabled \
        touch "$(windows_path "$work/plug2")" steady-count 1 2 \
        message "Upload finished successful." wait-count 2 "$follow_s" selected 0 upload-enabled
    expect_flash_holds_image
    ;;
drop)
    # A dropped file uploads; a drop during the upload has no effect at all.
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    cp blink.hex other.hex
    drive drop "$(windows_path "$work/blink.hex")" upload-disabled \
        drop "$(windows_path "$work/other.hex")" \
        message "Upload finished successful." no-message 2 upload-enabled
    expect_flash_holds_image
    [[ $(grep -c ' FT_Write .*length=1 .*data=C1$' < <(events)) -ge 1 ]] || fail "no probe sent"
    [[ $(grep -c ' reset ' < <(events)) == 1 ]] || fail "more than one reset: the second drop acted"
    ;;
last-folder)
    # The file dialog starts in the folder of the last file chosen, also in the next run: there a
    # bare file name is found.
    wine reg delete 'HKCU\Software\Quorvel' /f </dev/null >/dev/null 2>&1
    mkdir firmware
    cp blink.hex firmware/blink.hex
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    drive upload "$(windows_path "$work/firmware/blink.hex")" message "Upload finished successful."
    wine reg query 'HKCU\Software\Quorvel\QuorvelLoader' /v LastFolder </dev/null 2>/dev/null |
        tr -d '\r' >folder.txt
    grep -qF "$(windows_path "$work/firmware")" folder.txt || fail "the last folder was not kept: $(cat folder.txt)"
    drive upload blink.hex message "Upload finished successful."
    expect_flash_holds_image
    ;;
first-folder)
    # With no folder kept yet, the file dialog starts in the user's Documents: there a bare file
    # name is found.
    wine reg delete 'HKCU\Software\Quorvel' /f </dev/null >/dev/null 2>&1
    profile=$(wine cmd /c 'echo %USERPROFILE%' </dev/null 2>/dev/null | tr -d '\r')
    documents=$(winepath -u "$profile\Documents" 2>/dev/null)
    [[ -d $documents ]] || fail "no Documents folder for $profile"
    name=first-folder-$(basename "$work").hex
    cp blink.hex "$documents/$name"
    trap 'rm -f "$documents/$name"; rm -rf "$work"' EXIT
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    drive upload "$name" message "Upload finished successful."
    expect_flash_holds_image
    ;;
caption-room)
    # The Invert caption keeps its room before the Restore boot box as drawn, at 96 dpi and at
    # 144 dpi (Windows' 150 % scale: LogPixels, which Wine keeps for the system's fonts in the
    # hardware profile and for the user in its own and the desktop's settings, and takes when its
    # server starts).
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    drive caption-room "$caption_room"
    dpi_keys=('HKCC\Software\Fonts' 'HKCU\Software\Wine\Fonts' 'HKCU\Control Panel\Desktop')
    set_dpi() {
        local key
        for key in "${dpi_keys[@]}"; do
            wine reg add "$key" /v LogPixels /t REG_DWORD /d "$1" /f </dev/null >/dev/null 2>&1 ||
                fail "cannot set LogPixels in $key"
        done
        # The fixture's server, started afresh as the fixture starts it.
        wineserver -k </dev/null >/dev/null 2>&1
        wineserver -p </dev/null >/dev/null 2>&1
        wine wineboot </dev/null >/dev/null 2>&1
    }
    trap 'set_dpi 96; rm -rf "$work"' EXIT
    set_dpi 144
    drive caption-room "$caption_room"
    grep -q 'caption-room: .* at 144 dpi' driver.txt || fail "the window did not take 144 dpi"
    ;;
keyboard)
    # Tab order and mnemonics; Alt+A opens About; Enter in the list starts Upload.
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    drive keyboard key a about-box enter choose "$(windows_path "$work/blink.hex")" \
        upload-disabled message "Upload finished successful."
    expect_flash_holds_image
    ;;
named-controls)
    # Every control reachable by Tab pressed as keys, each named by its caption or its label.
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    drive named
    tr -d '\r' <driver.txt | grep -q '^tab stops: 5, unnamed: 0$' || fail "a tab stop without a name"
    ;;
keyboard-upload)
    # An upload with keys alone, its result on the status line and in the box.
    simulate "$(adapter QV000001 'Quorvel USB adapter')"
    drive keyboard-upload "$(windows_path "$work/blink.hex")" progress "$upload_bytes"
    expect_flash_holds_image
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
cat driver.txt
echo "ok ($case_name)"
