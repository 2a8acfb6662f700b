#!/usr/bin/env bash
# Installs the command line's component into a scratch prefix and runs the installed program
# against the simulated adapter it must find in its private folder.
# Arguments: CMAKE BUILD_DIR PREFIX SIM_DIR (relative to PREFIX) HEX_FILE
set -euo pipefail
cmake=$1 build=$2 prefix=$3 simdir=$4 hex=$5

fail() {
    echo "installed_command_line: $*" >&2
    exit 1
}

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" --component cli >/dev/null

program=$prefix/bin/quorvel-loader
for file in bin/quorvel-loader "$simdir/libftd2xx.so" share/man/man1/quorvel-loader.1.gz \
    lib/udev/rules.d/60-quorvel-loader.rules share/doc/quorvel-loader/copyright; do
    [[ -f $prefix/$file ]] || fail "$file is not installed"
done
# The simulated adapter stays private: nothing else of it (the test variants included) and no
# driver library where the system's loader would look.
sims=$(find "$prefix" -name 'libftd2xx*' | sort)
[[ $sims == "$prefix/$simdir/libftd2xx.so" ]] || fail "driver libraries installed: $sims"
[[ ! -e $prefix/bin/QuorvelLoader ]] || fail "the window is part of the command line's component"

listed=$("$program" list --simulate) || fail "list --simulate failed"
[[ $listed == $'0\tQV000001\tQuorvel USB adapter' ]] || fail "list --simulate printed: $listed"

work=$prefix/run
mkdir -p "$work"
printf 'adapter = QV000001 | Quorvel USB adapter\nflash_out = %s/flash.bin\n' "$work" >"$work/sim.conf"
QUORVEL_SIM_CONFIG=$work/sim.conf "$program" upload "$hex" --simulate --quiet >/dev/null ||
    fail "the upload to the simulated adapter failed"
"$program" image "$hex" --output "$work/image.bin" >/dev/null
cmp -n "$(stat -c %s "$work/image.bin")" "$work/image.bin" "$work/flash.bin" ||
    fail "the simulated flash differs from the image"
echo "installed_command_line: the installed program uploads to its simulated adapter"
