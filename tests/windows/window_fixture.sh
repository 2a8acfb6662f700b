#!/usr/bin/env bash
# The display and the Wine prefix of the Windows window's tests (a CTest fixture).
#
#   window_fixture.sh start|stop STATE_DIR
#
# start: an X server (Xvfb) on a free display number, its number in STATE_DIR/display; a private
# Wine prefix STATE_DIR/prefix (made once, then kept) in which window closes do not wait for a
# window manager (X11 Driver "Managed" = N); and that prefix's Wine server, kept up until stop,
# with Wine's background programs started here, their output going nowhere, so that they never
# hold a test's output pipes open. stop: ends the Wine server and the X server.
set -euo pipefail

action=$1
state=$2
mkdir -p "$state"

export WINEPREFIX=$state/prefix WINEDEBUG=-all
# No Start-menu entries in the Linux desktop's menus; no .NET or HTML engine downloads.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

stop() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
    if [[ -f $state/xvfb.pid ]]; then
        kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
        rm -f "$state/xvfb.pid" "$state/display"
    fi
}

case "$action" in
start)
    stop
    # -displayfd: the X server takes the first free display number and writes it to fd 3.
    setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$state/display.new" \
        </dev/null >"$state/xvfb.log" 2>&1 &
    echo $! >"$state/xvfb.pid"
    # Seconds the X server has to come up.
    for ((i = 0; i < 300; ++i)); do
        [[ -s $state/display.new ]] && break
        sleep 0.1
    done
    [[ -s $state/display.new ]] || { echo "Xvfb did not start:" >&2; cat "$state/xvfb.log" >&2; exit 1; }
    echo ":$(tr -d '\n' <"$state/display.new")" >"$state/display"
    rm -f "$state/display.new"
    export DISPLAY
    DISPLAY=$(cat "$state/display")

    # A persistent server: it stays until stop, however long a test pauses.
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    if [[ ! -f $state/prefix/.quorvel-ready ]]; then
        wine wineboot -i </dev/null >/dev/null 2>&1
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
        touch "$state/prefix/.quorvel-ready"
    else
        wine wineboot </dev/null >/dev/null 2>&1
    fi
    echo "window tests: display $DISPLAY, Wine prefix $WINEPREFIX"
    ;;
stop)
    stop
    ;;
*)
    echo "usage: window_fixture.sh start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
