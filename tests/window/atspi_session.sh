#!/usr/bin/env bash
# Runs COMMAND... on a virtual X display of its own inside a D-Bus session of its own, where the
# accessibility bus starts on demand. Xvfb picks a free display number itself and tells it
# (-displayfd), so tests running side by side never race for one.
#
#   atspi_session.sh COMMAND...
set -uo pipefail

# Xvfb names its display once it accepts clients; on a loaded machine that can take a while.
display_timeout_s=120

dir=$(mktemp -d)
xvfb=
cleanup() {
    [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
if ! read -r -t "$display_timeout_s" number <"$dir/display" || [[ -z $number ]]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
DISPLAY=:$number dbus-run-session -- "$@"
