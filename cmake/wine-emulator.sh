#!/bin/sh
# The windows preset's emulator: runs a Windows program under Wine (the preset sets WINEPREFIX,
# WINEDEBUG and WINEDLLOVERRIDES).
#
# The first program started also starts the Wine server and Wine's own background programs, and
# these would hold that program's output pipes open for as long as they live, so whoever reads
# them (ctest) would wait. So the server is started here, and Wine's background programs through
# wineboot (which also creates the prefix on the first run), all with their output going nowhere.
# The server stays up a while after its last program, so a test run starts it once, not per test.
set -e
# Seconds the Wine server stays up without programs.
server_linger=30
prefix=${WINEPREFIX:-$HOME/.wine}
(
    flock 9  # one start at a time; the others find the server running
    if wineserver -p"$server_linger" </dev/null >/dev/null 2>&1 9>&-; then
        wine wineboot </dev/null >/dev/null 2>&1 9>&-
    fi
) 9>"$prefix.start-lock"
exec wine "$@"
