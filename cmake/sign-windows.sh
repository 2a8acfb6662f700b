#!/usr/bin/env bash
# Signs Windows programs, libraries and installers in place (Authenticode, SHA-256) with the
# vendor's code-signing certificate, which the environment names:
#
#   QUORVEL_SIGN_PKCS12         the certificate with its private key, a PKCS#12 (.p12/.pfx) file
#   QUORVEL_SIGN_PASSWORD       that file's password
#   QUORVEL_SIGN_TIMESTAMP_URL  optional: an RFC 3161 timestamp server, so the signature outlives
#                               the certificate
#
#   sign-windows.sh FILE...
#
# The password goes to osslsigncode through a pipe, never on a command line or into a file, and
# osslsigncode itself runs without it in its environment.
set -euo pipefail

: "${QUORVEL_SIGN_PKCS12:?names no certificate}"
[[ -v QUORVEL_SIGN_PASSWORD ]] || {
    echo "sign-windows: QUORVEL_SIGN_PASSWORD is not set (the password of $QUORVEL_SIGN_PKCS12)" >&2
    exit 2
}
[[ -r $QUORVEL_SIGN_PKCS12 ]] || {
    echo "sign-windows: cannot read the certificate $QUORVEL_SIGN_PKCS12" >&2
    exit 2
}

# What Windows shows as the program's name and link in its signature dialog.
description="Quorvel Loader"
link=https://quorvel.example

log=$(mktemp)
trap 'rm -f "$log"' EXIT
for file in "$@"; do
    arguments=(sign -pkcs12 "$QUORVEL_SIGN_PKCS12" -readpass /dev/stdin -h sha256
        -n "$description" -i "$link" -in "$file" -out "$file.signed")
    [[ -z ${QUORVEL_SIGN_TIMESTAMP_URL:-} ]] || arguments+=(-ts "$QUORVEL_SIGN_TIMESTAMP_URL")
    rm -f "$file.signed"
    # printf is the shell's own: the password is in no process's arguments.
    if ! printf '%s' "$QUORVEL_SIGN_PASSWORD" |
        env -u QUORVEL_SIGN_PASSWORD osslsigncode "${arguments[@]}" >"$log" 2>&1; then
        rm -f "$file.signed"
        # osslsigncode's own words first, then the cause in one line, the last one printed.
        sed 's/^/osslsigncode: /' "$log" >&2
        if grep -q 'PKCS#12' "$log"; then
            cause="the password in QUORVEL_SIGN_PASSWORD does not open $QUORVEL_SIGN_PKCS12, or that file is no PKCS#12 certificate with its key"
        else
            cause="osslsigncode failed (its words above)"
        fi
        echo "sign-windows: cannot sign $(basename "$file"): $cause" >&2
        exit 1
    fi
    mv -f "$file.signed" "$file"
    echo "sign-windows: signed $(basename "$file")"
done
