#!/usr/bin/env bash
# End-to-end cases of quorvel-loader.exe, run on the build machine through the emulator (Wine).
#
#   loader_cases.sh CASE EMULATOR...
#
# The environment names QUORVEL_LOADER (the .exe), QUORVEL_SIM_LIBRARY (the simulated ftd2xx.dll),
# QUORVEL_SOURCE_DIR, for the zip case QUORVEL_CPACK and QUORVEL_CPACK_CONFIG, and for the
# console-close cases QUORVEL_CONSOLE_CLOSE (console_close.exe). Each case works in a fresh folder
# under the current one, passes the program paths relative to it (or as Z: paths, Wine's drive
# for /), and checks the exit status, the output and, for uploads, the simulated flash against the
# image command's output.
set -uo pipefail

case_name=$1
shift
emulator=("$@")

# Wine reads the Unix command line as UTF-8 only under a UTF-8 locale.
export LC_ALL=C.UTF-8

work=$(mktemp -d "$PWD/loader_case.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# Relative: the Windows command line takes an argument starting with / for an option.
cp "$QUORVEL_SOURCE_DIR/examples/blink.hex" blink.hex
blink=blink.hex

# Bytes of the image an upload sends.
upload_bytes=32576

# What ran last (the program and its arguments) and its exit status, for fail(); status stays
# empty while a program started in the background runs.
ran=()
status=

# show_file NAME FILE: FILE's contents under a heading, or that it is empty or missing.
show_file() {
    if [[ ! -e $2 ]]; then
        echo "--- $1: (no file)"
    elif [[ ! -s $2 ]]; then
        echo "--- $1: (empty)"
    else
        echo "--- $1:"
        cat "$2"
    fi
}

fail() {
    {
        echo "FAIL ($case_name): $*"
        if ((${#ran[@]})); then
            echo "--- ran: ${ran[*]}"
            if [[ -n $status ]]; then
                echo "--- exit status: $status$( ((status > 128 && status < 160)) &&
                    echo " (signal $(kill -l $((status - 128)) 2>/dev/null))")"
            else
                echo "--- exit status: none yet, still running"
            fi
        fi
        show_file stdout out.txt
        show_file stderr err.txt
        # The simulated adapter's last events, when this case has its log.
        [[ -s events.log ]] && { echo "--- the last lines of events.log:"; tail -n 15 events.log; }
    } >&2
    exit 1
}

# run ARGS...: runs the loader; its exit status lands in $status, its output in out.txt/err.txt.
run() {
    ran=("${emulator[@]}" "$QUORVEL_LOADER" "$@")
    "${ran[@]}" >out.txt 2>err.txt </dev/null
    status=$?
}

# start PROGRAM ARGS...: starts the program through the emulator in the background, in a process
# group of its own (whose control events Wine does not ignore), with its output in out.txt and
# err.txt; its process id lands in $pid.
start() {
    ran=("${emulator[@]}" "$@")
    status=
    set -m
    "${ran[@]}" >out.txt 2>err.txt </dev/null &
    pid=$!
    set +m
}

# finish: waits for the program start began; its exit status lands in $status.
finish() {
    wait "$pid"
    status=$?
}

# wait_for_event PATTERN WHAT: waits until the simulated adapter's log has a line matching
# PATTERN, while the program start began runs; fails naming WHAT if it ends first or the time
# runs out.
wait_for_event() {
    local deadline=$((SECONDS + event_wait_s))
    until grep -q -- "$1" events.log 2>/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null; then
            finish
            # A last look: the line may have come just before the end.
            grep -q -- "$1" events.log 2>/dev/null && return 0
            fail "$2: the program ended first"
        fi
        ((SECONDS < deadline)) || fail "$2 within $event_wait_s s"
        sleep 0.1
    done
}

# Seconds the host-stall case holds the program up: beyond the adapter's own 2 s probe window.
stall_s=3

# Seconds to wait for an event of the simulated adapter: generous, since the emulator starts
# slowly on a loaded machine.
event_wait_s=240

expect_status() {
    [[ $status == "$1" ]] || fail "exit status $status, expected $1"
}

# expect_line FILE TEXT: FILE holds a line that is exactly TEXT (Windows line ends allowed).
expect_line() {
    tr -d '\r' <"$1" | grep -qxF -- "$2" || fail "$1 has no line '$2'"
}

expect_text() {
    tr -d '\r' <"$1" | grep -qF -- "$2" || fail "$1 does not contain '$2'"
}

# How long the simulated bootloader waits for the probe after a reset, in ms. The adapter's own
# 2 s is met by a program that runs; a loaded machine can hold the program up for longer between
# the reset and its next probe (the host-stall case), and the bootloader would then start the
# application and leave every probe unanswered. No case but host-stall is about that window.
probe_window_ms=600000

# A simulated-adapter configuration: the log and flash dump in the case's folder, the bootloader
# waiting $probe_window_ms for the probe, plus $1.
simulate() {
    printf 'log = Z:%s/events.log\nadapter = QV000001 | Quorvel USB adapter\nflash_out = Z:%s/flash.bin\nprobe_window_ms = %s\n%b' \
        "$work" "$work" "$probe_window_ms" "${1:-}" >sim.conf
    export QUORVEL_SIM_CONFIG="Z:$work/sim.conf"
}

# The simulated flash holds exactly what the image command makes of HEX file $1.
expect_flash_holds_image() {
    run image "$1" --output image.bin
    expect_status 0
    [[ $(stat -c %s image.bin) == "$upload_bytes" ]] || fail "image.bin is not $upload_bytes bytes"
    cmp -s -n "$upload_bytes" image.bin flash.bin || fail "the simulated flash differs from the image"
}

# Uploads a HEX file and a --driver library from a folder named $1, both passed relative to it.
upload_from_folder() {
    mkdir -p "$1/driver"
    cp "$blink" "$1/firmware.hex"
    cp "$QUORVEL_SIM_LIBRARY" "$1/driver/ftd2xx.dll"
    simulate
    run upload "$1\\firmware.hex" --driver "$1\\driver\\ftd2xx.dll"
    expect_status 0
    expect_line out.txt "Upload finished successful."
    expect_text out.txt "$1\\firmware.hex: 21 records used"
    expect_flash_holds_image "$1/firmware.hex"
    # The output file's name goes the same way.
    run image "$1/firmware.hex" --output "$1/image.bin"
    expect_status 0
    [[ -f "$1/image.bin" ]] || fail "image.bin was not written into $1"
}

# After the last write to the adapter in the simulated driver's log: the lines cleared, then the
# adapter closed.
expect_released_after_last_write() {
    local after
    after=$(sed -n '/ FT_Write /h; / FT_Write /!H; ${x;p}' events.log |
        grep -E '^[0-9]+ FT_(SetDtr|ClrDtr|SetRts|ClrRts|Close) ')
    [[ $(head -n 3 <<<"$after" | awk '{print $2}' | tr '\n' ' ') == "FT_ClrDtr FT_ClrRts FT_Close " ]] ||
        fail "after the last write: $after"
    [[ $(sed -n 2p <<<"$after") == *"dtr=0 rts=0"* ]] || fail "the lines were left set: $after"
}

# close_console_during_upload ARGS...: starts the loader copied into program/ on an upload with
# ARGS, closes the console under it (every process of that program) once the first block is
# programmed, and leaves the close helper's report in close.txt.
close_console_during_upload() {
    mkdir -p program/sim
    cp "$QUORVEL_LOADER" program/quorvel-loader.exe
    cp "$QUORVEL_SIM_LIBRARY" program/sim/ftd2xx.dll
    # Programming is slow, so the transfer still runs when the console closes.
    simulate 'timing = realistic\nprogramming_ms = 1000\n'
    start program/quorvel-loader.exe upload "$blink" --simulate --quiet "$@"
    wait_for_event ' block .*result=programmed' "no programmed block"
    "${emulator[@]}" "$QUORVEL_CONSOLE_CLOSE" "Z:$work/program/quorvel-loader.exe" 2>&1 |
        tr -d '\r' >close.txt
    ((PIPESTATUS[0] == 0)) || fail "the close did not reach the program: $(cat close.txt)"
    finish
    cat close.txt
}

case "$case_name" in
no-database)
    # No SQLite or PostgreSQL client in the Windows build: the commands say so, touch nothing.
    simulate
    for command in "series show board --db line.db" "records --db line.db" \
        "upload $blink --simulate --db line.db --series board"; do
        # shellcheck disable=SC2086
        run $command
        expect_status 4
        expect_text err.txt "not in this build"
        [[ ! -e line.db ]] || fail "$command made line.db"
    done
    grep -q FT_Open events.log 2>/dev/null && fail "the adapter was opened"
    ;;
version)
    run --version
    expect_status 0
    expect_text out.txt "quorvel-loader "
    ;;
list-simulate)
    simulate 'adapter = QV000002 | Bench supply\n'
    run list --simulate
    expect_status 0
    expect_line out.txt $'0\tQV000001\tQuorvel USB adapter'
    expect_line out.txt $'1\tQV000002\tBench supply'
    ;;
list-serial)
    # The COM ports through SetupAPI: Wine has no USB ports to show, so none is listed.
    run list --backend serial
    expect_status 0
    [[ ! -s out.txt ]] || fail "ports listed under Wine"
    expect_line err.txt "quorvel-loader: no adapter attached"
    ;;
upload)
    simulate
    run upload "$blink" --simulate
    expect_status 0
    expect_line out.txt "Upload finished successful."
    expect_flash_holds_image "$blink"
    ;;
silent-adapter)
    simulate 'silent = true\n'
    run upload "$blink" --simulate --quiet
    expect_status 1
    expect_line out.txt "There is no answer from the adapter."
    ;;
ctrl-c)
    # Programming is slow, so the transfer still runs when Ctrl-C comes (Wine turns SIGINT into
    # the console's Ctrl-C event).
    simulate 'timing = realistic\nprogramming_ms = 1000\n'
    # A process group of its own, where SIGINT is not ignored.
    start "$QUORVEL_LOADER" upload "$blink" --simulate --quiet
    wait_for_event ' block .*result=programmed' "no programmed block"
    kill -INT "$pid"
    finish
    expect_status 130
    expect_text err.txt "quorvel-loader: interrupted: upload stopped, lines released"
    # The lines are released: the last line call leaves both clear.
    last=$(grep -E ' FT_(Set|Clr)(Dtr|Rts) ' events.log | tail -n 1)
    [[ $last == *" FT_ClrRts "*"dtr=0 rts=0"* ]] || fail "last line call: $last"
    ;;
parent-killed)
    # A child of --all stops in order when the parent ends, however it ends: it stops its upload,
    # releases the lines and closes the adapter (a job that killed it with the parent would leave
    # it mid-upload, with no close in the log). Killed here while the child probes a silent
    # adapter and writes nothing to its output. One adapter: every process of the simulated
    # driver writes the log afresh.
    mkdir -p program/sim
    cp "$QUORVEL_LOADER" program/quorvel-loader.exe
    cp "$QUORVEL_SIM_LIBRARY" program/sim/ftd2xx.dll
    simulate 'silent = true\n'
    # The processes started from this case's folder (the child's command line names it).
    mine() { pgrep -f -- "$(basename "$work")" | grep -vx "$$" || true; }
    trap 'kill -KILL $(mine) 2>/dev/null; rm -rf "$work"' EXIT
    probes() {
        local count
        count=$(grep -c ' FT_Write .*length=1 .*data=C1' events.log 2>/dev/null)
        echo "${count:-0}"
    }
    # A 100 ms tick makes the probes last 50 s, far beyond the child's stop, however loaded the
    # machine is.
    start program/quorvel-loader.exe upload "$blink" --all --simulate --tick-ms 100
    parent=$pid
    wait_for_event ' FT_Write .*length=1 .*data=C1' "the child did not start probing"
    deadline=$((SECONDS + event_wait_s))
    until (($(probes) >= 3)); do
        kill -0 "$parent" 2>/dev/null || { finish; fail "the program ended before three probes"; }
        ((SECONDS < deadline)) || fail "the child did not probe three times within $event_wait_s s"
        sleep 0.05
    done
    children=$(mine | grep -vx "$parent" | wc -l)
    [[ $children == 1 ]] || fail "$children children running, expected 1"
    kill -KILL "$parent"
    wait "$parent" 2>/dev/null
    status=$?
    for ((i = 0; i < 200; ++i)); do
        [[ -z $(mine) ]] && break
        sleep 0.1
    done
    [[ -z $(mine) ]] || fail "the child still runs 20 s after the parent was killed"
    # All probes of an upload that ran to its end.
    all_probes=101
    (($(probes) < all_probes)) || fail "the adapter was probed to the end"
    expect_released_after_last_write
    ;;
host-stall)
    # The machine holds the program up between the adapter's reset and its next probe for
    # longer than the adapter's own 2 s window: the cases' bootloader still waits, and the upload
    # finishes. The bootloader leaves the first probes after the reset (about 1 s of them)
    # unanswered, so the program is stopped before it answers one; on a slower machine, once more.
    for ((attempt = 1; ; ++attempt)); do
        simulate 'ignore_probes = 20\n'
        start "$QUORVEL_LOADER" upload "$blink" --simulate --quiet
        wait_for_event ' bootloader ' "no reset into the bootloader"
        kill -STOP -- "-$pid"
        answered_early=$(grep -c ' probe .*answered=1' events.log)
        # The stall itself: what is shown is its length, beyond the adapter's own window.
        sleep "$stall_s"
        kill -CONT -- "-$pid"
        finish
        expect_status 0
        expect_line out.txt "Upload finished successful."
        ((answered_early == 0)) && break
        ((attempt < 3)) ||
            fail "the program was stopped only after the bootloader answered, 3 times"
    done
    # The program was late: the first answered probe came after the stall.
    reset_at=$(awk '$2 == "bootloader" {print $1; exit}' events.log)
    answered_at=$(awk '$2 == "probe" && / answered=1/ {print $1; exit}' events.log)
    ((answered_at - reset_at > stall_s * 1000000)) ||
        fail "the probe was answered $(((answered_at - reset_at) / 1000)) ms after the reset"
    expect_flash_holds_image "$blink"
    ;;
console-close)
    # Closing the console window: Windows ends the process once its close handler returns, so
    # the handler holds the close until the upload has stopped, the lines are cleared and the
    # adapter is closed.
    close_console_during_upload
    [[ $(grep -c ' held ' close.txt) == 1 ]] || fail "one process expected: $(cat close.txt)"
    expect_released_after_last_write
    ;;
console-close-all)
    # The parent of --all and its child share the console, and both get the close: the child
    # stops its upload in order, the parent holds its close until the child has ended.
    close_console_during_upload --all
    [[ $(grep -c ' held ' close.txt) == 2 ]] || fail "a parent and a child expected: $(cat close.txt)"
    # The parent: the process whose own parent is none of them. Its handler returned only after
    # the child had ended.
    pids=" $(awk '{print $1}' close.txt | tr '\n' ' ')"
    parent_line=$(awk -v pids="$pids" 'index(pids, " " $2 " ") == 0' close.txt)
    [[ $parent_line == *" held "*", 0 others running" ]] ||
        fail "the parent's close returned before its child ended: $(cat close.txt)"
    expect_released_after_last_write
    ;;
driver-in-current-folder)
    # A ftd2xx.dll in the current folder only is never loaded: asked for, the driver is missing;
    # by default the COM ports are listed instead (none under Wine).
    cp "$QUORVEL_SIM_LIBRARY" ftd2xx.dll
    run list --backend d2xx
    expect_status 3
    expect_text err.txt "Can't load FTDI driver."
    expect_text err.txt "(error 126)"
    run list
    expect_status 0
    expect_line err.txt "quorvel-loader: no adapter attached"
    ;;
driver-beside-program)
    # Beside the program it is the driver the program loads.
    mkdir program
    cp "$QUORVEL_LOADER" program/quorvel-loader.exe
    cp "$QUORVEL_SIM_LIBRARY" program/ftd2xx.dll
    simulate
    QUORVEL_LOADER=program/quorvel-loader.exe run list
    expect_status 0
    expect_line out.txt $'0\tQV000001\tQuorvel USB adapter'
    ;;
folder-latin)
    upload_from_folder "wü"
    ;;
folder-cyrillic)
    # Outside the Western code page: only UTF-8 all the way gets it through.
    upload_from_folder "Жук"
    ;;
zip)
    # The download, unpacked into a fresh folder, runs from there.
    ran=("$QUORVEL_CPACK" --config "$QUORVEL_CPACK_CONFIG" -G ZIP -B "$work/package")
    "${ran[@]}" >out.txt 2>err.txt
    status=$?
    expect_status 0
    archives=(package/quorvel-loader-*-windows-x64.zip)
    [[ -f ${archives[0]} ]] || fail "no quorvel-loader-VERSION-windows-x64.zip"
    mkdir fresh
    (cd fresh && cmake -E tar xf "../${archives[0]}") || fail "cannot unpack ${archives[0]}"
    folder=$(basename "${archives[0]}" .zip)
    # Exactly these files.
    expected=(LICENSE.txt QuorvelLoader.exe README.txt quorvel-loader.exe sim/ftd2xx.dll
        windows-driver.txt)
    found=$(cd "fresh/$folder" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    wanted=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
    [[ $found == "$wanted" ]] || fail "the zip holds:
$found
expected:
$wanted"
    [[ ! -e fresh/$folder/ftd2xx.dll ]] || fail "a driver library sits beside the program"
    # The short Windows readme, not the repository's README on building.
    cmp -s "fresh/$folder/README.txt" "$QUORVEL_SOURCE_DIR/docs/windows-readme.txt" ||
        fail "README.txt is not the Windows readme"
    QUORVEL_LOADER="fresh/$folder/quorvel-loader.exe"
    run --version
    expect_status 0
    expect_text out.txt "quorvel-loader "
    simulate
    run upload "$blink" --simulate
    expect_status 0
    expect_line out.txt "Upload finished successful."
    expect_flash_holds_image "$blink"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok ($case_name)"
