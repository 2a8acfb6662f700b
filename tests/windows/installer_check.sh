#!/usr/bin/env bash
# The Windows installer as a user meets it, under Wine in a private prefix: builds
# quorvel-loader-VERSION-windows-x64-setup.exe with CPack, installs it silently, runs the
# installed command line (--version, list --simulate, an upload compared byte for byte with the
# image), starts the installed window and reads its adapter list when the build has a window,
# uninstalls silently and checks that nothing is left in Program Files, the Start menu or the
# registry (the uninstalling user's settings of the window included).
#
#   installer_check.sh
#
# The environment names QUORVEL_CPACK, QUORVEL_CPACK_CONFIG, QUORVEL_SOURCE_DIR and, when the
# build has the window, QUORVEL_WINDOW_DRIVER (window_driver.exe, which drives it by messages).
set -uo pipefail

# Wine reads the Unix command line as UTF-8 only under a UTF-8 locale.
export LC_ALL=C.UTF-8

work=$(mktemp -d "$PWD/installer_check.XXXXXX")
xvfb_pid=
cleanup() {
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
    WINEPREFIX=$work/prefix wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

# run COMMAND...: runs it with its output in out.txt and err.txt and no input; a failure then
# names it, its exit status and its output.
ran=()
ran_status=
run() {
    ran=("$@")
    "$@" >out.txt 2>err.txt </dev/null
    ran_status=$?
    return "$ran_status"
}

fail() {
    echo "FAIL (installer): $*" >&2
    if ((${#ran[@]})); then
        echo "--- the last command: ${ran[*]}" >&2
        echo "--- its exit status: $ran_status$( ((ran_status > 128 && ran_status < 160)) &&
            echo " (signal $(kill -l $((ran_status - 128)) 2>/dev/null))")" >&2
    fi
    for file in out.txt err.txt; do
        echo "--- $file:" >&2
        if [[ -s $file ]]; then cat "$file" >&2; else echo "(empty)" >&2; fi
    done
    exit 1
}
step() { echo "-- $*"; }

# A private prefix: nothing of another test's Wine, no menu entries on the build machine, no
# Mono or Gecko download prompts.
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
wine_c=$WINEPREFIX/drive_c
install_dir='C:\Program Files\Quorvel Loader'
install_unix="$wine_c/Program Files/Quorvel Loader"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel Loader'
# What the installer writes under its vendor's key (the installation folder).
vendor_key='HKLM\Software\the Quorvel team'

step "building the installer"
run "$QUORVEL_CPACK" --config "$QUORVEL_CPACK_CONFIG" -G NSIS -B "$work/package" ||
    fail "cpack -G NSIS failed"
setups=(package/quorvel-loader-*-windows-x64-setup.exe)
[[ -f ${setups[0]} ]] || fail "no quorvel-loader-VERSION-windows-x64-setup.exe"
setup=${setups[0]}

step "a fresh prefix"
run wine wineboot -i || fail "wineboot failed"
# Without a window manager every closing window waits for one unless Wine manages none.
run wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f ||
    fail "cannot set Managed=N"

# The Start menu's folders of all users and of this user, where the entries may land.
start_menus() {
    find "$wine_c/ProgramData/Microsoft/Windows/Start Menu" \
        "$wine_c"/users/*/AppData/Roaming/Microsoft/Windows/'Start Menu' \
        -iname '*quorvel*' 2>/dev/null
}

step "installing silently"
started=$SECONDS
run wine "$setup" /S || fail "setup.exe /S failed"
wineserver -w
echo "installed in $((SECONDS - started)) s"

for file in quorvel-loader.exe README.txt LICENSE.txt windows-driver.txt sim/ftd2xx.dll \
    Uninstall.exe; do
    [[ -f "$install_unix/$file" ]] || fail "not installed: $file"
done
# Nothing from FTDI: the only driver library is the simulated one, in its own folder.
drivers=$(cd "$install_unix" && find . -iname 'ftd2xx*' | sort)
[[ $drivers == ./sim/ftd2xx.dll ]] || fail "driver libraries installed: $drivers"
run wine reg query "$uninstall_key" /v UninstallString ||
    fail "no uninstaller registered in $uninstall_key"
grep -qi 'Uninstall.exe' out.txt || fail "the registered uninstaller is not Uninstall.exe"
[[ -n $(start_menus) ]] || fail "no Start-menu entry"
# One Start-menu folder, named without the version.
folders=$(start_menus | grep -v '\.lnk$' | xargs -r -d '\n' -n 1 basename)
[[ $folders == "Quorvel Loader" ]] || fail "Start-menu folders: $folders"
# The build has the window when its driver is there: then the window must be installed too.
window=${QUORVEL_WINDOW_DRIVER:-}
if [[ -n $window ]]; then
    [[ -f "$install_unix/QuorvelLoader.exe" ]] || fail "not installed: QuorvelLoader.exe"
    start_menus | grep -q 'Quorvel Loader.lnk$' || fail "no Start-menu entry for the window"
fi

installed() { run wine "$install_dir\\$1" "${@:2}"; }

step "the installed command line"
installed quorvel-loader.exe --version || fail "--version failed"
tr -d '\r' <out.txt | grep -q '^quorvel-loader ' || fail "--version printed no version"
# The bootloaders wait far longer for the probe than the adapter's own 2 s, which a loaded
# machine can make the program miss between the reset and its next probe (loader_cases.sh
# host-stall); the upload would then end with no answer.
probe_window_ms=600000
printf 'adapter = QV000001 | Quorvel USB adapter\nprobe_window_ms = %s\nadapter = QV000002 | Bench adapter\nprobe_window_ms = %s\nflash_out = Z:%s/flash.bin\n' \
    "$probe_window_ms" "$probe_window_ms" "$work" >sim.conf
export QUORVEL_SIM_CONFIG="Z:$work/sim.conf"
installed quorvel-loader.exe list --simulate || fail "list --simulate failed"
[[ $(tr -d '\r' <out.txt) == $'0\tQV000001\tQuorvel USB adapter\n1\tQV000002\tBench adapter' ]] ||
    fail "list --simulate listed other adapters"
cp "$QUORVEL_SOURCE_DIR/examples/blink.hex" blink.hex
installed quorvel-loader.exe upload "Z:$work/blink.hex" --simulate --serial QV000002 --quiet ||
    fail "the upload failed"
tr -d '\r' <out.txt | grep -qx 'Upload finished successful.' || fail "no success message"
installed quorvel-loader.exe image "Z:$work/blink.hex" --output "Z:$work/image.bin" ||
    fail "image failed"
size=$(stat -c %s image.bin)
[[ $size == 32576 ]] || fail "image.bin has $size bytes"
cmp -n "$size" image.bin flash.bin || fail "the simulated flash differs from the image"

if [[ -n $window ]]; then
    step "the installed window"
    # A display of its own: Xvfb picks a free number and tells it.
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>display.txt >/dev/null 2>&1 &
    xvfb_pid=$!
    for ((i = 0; i < 300; ++i)); do
        [[ -s display.txt ]] && break
        sleep 0.1
    done
    [[ -s display.txt ]] || fail "Xvfb did not start"
    export DISPLAY=:$(head -n 1 display.txt)
    # The driver starts the installed window, reads its list and closes it again.
    cp "$QUORVEL_WINDOW_DRIVER" driver.exe
    run wine driver.exe "$install_dir\\QuorvelLoader.exe" --simulate -- count 2 \
        item 0 "Quorvel USB adapter" item 1 "Bench adapter" ||
        fail "the installed window does not list the two adapters"
fi

step "uninstalling silently"
# The window's settings of the user who uninstalls go with it.
settings_key='HKCU\Software\Quorvel'
run wine reg add "$settings_key\QuorvelLoader" /v LastFolder /d 'C:\users' /f ||
    fail "cannot write the window's settings"
run wine "$install_dir\\Uninstall.exe" /S || fail "Uninstall.exe /S failed"
# The uninstaller copies itself to %TEMP% and runs from there: wait for every Wine program.
wineserver -w

[[ ! -e $install_unix ]] || fail "left in Program Files: $(cd "$install_unix" && find . | sort)"
left=$(start_menus)
[[ -z $left ]] || fail "left in the Start menu: $left"
run wine reg query "$uninstall_key" && fail "the Uninstall key is still there"
run wine reg query "$vendor_key" && fail "the vendor's key is still there"
run wine reg query "$settings_key" && fail "the window's settings are still there"
echo "ok (installer)"
