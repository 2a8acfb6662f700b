#!/usr/bin/env bash
# Code signing of the Windows downloads, with a throwaway self-signed certificate made here:
# cpack signs both programs and the simulated driver inside the zip and the installer, and the
# installer itself; `osslsigncode verify` accepts each against that certificate, and rejects each
# once one byte of it is changed. Without a certificate the same files come out unsigned.
#
#   signing_check.sh
#
# The environment names QUORVEL_CPACK and QUORVEL_CPACK_CONFIG.
set -uo pipefail

work=$(mktemp -d "$PWD/signing_check.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# run COMMAND...: runs it with its output in out.txt and err.txt; a failure then names it, its
# exit status and its output.
ran=()
ran_status=
run() {
    ran=("$@")
    "$@" >out.txt 2>err.txt </dev/null
    ran_status=$?
    return "$ran_status"
}

fail() {
    echo "FAIL (signing): $*" >&2
    ((${#ran[@]})) && echo "--- the last command: ${ran[*]} (exit status $ran_status)" >&2
    for file in out.txt err.txt; do
        echo "--- $file:" >&2
        if [[ -s $file ]]; then cat "$file" >&2; else echo "(empty)" >&2; fi
    done
    exit 1
}

# The throwaway certificate: a code-signing key pair, signed by itself, in a PKCS#12 file whose
# password only the environment carries.
export QUORVEL_SIGN_PASSWORD="throwaway $RANDOM$RANDOM"
subject="Quorvel signing check $RANDOM"
run openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$subject" \
    -addext keyUsage=digitalSignature -addext extendedKeyUsage=codeSigning \
    -keyout key.pem -out certificate.pem || fail "openssl req failed"
run openssl pkcs12 -export -inkey key.pem -in certificate.pem -out signing.p12 \
    -passout env:QUORVEL_SIGN_PASSWORD || fail "openssl pkcs12 failed"
rm -f key.pem

# verify FILE: osslsigncode accepts FILE's signature by the throwaway certificate.
verify() {
    run osslsigncode verify -in "$1" -CAfile certificate.pem
}

# The files a download carries that must be signed, under a folder of the staged or unpacked
# files.
signed_inside=(quorvel-loader.exe QuorvelLoader.exe sim/ftd2xx.dll)

# Every file signed, its signer the certificate; a copy with one byte changed (a third into the
# file, inside what the signature covers) fails.
expect_signed() {
    local file=$1
    [[ -f $file ]] || fail "missing: $file"
    verify "$file" || fail "$file: not signed, or its signature does not verify"
    grep -qF "$subject" out.txt || fail "$file: signed by someone else"
    local changed=$work/changed.bin offset byte
    cp "$file" "$changed"
    offset=$(($(stat -c %s "$changed") / 3))
    byte=$(od -An -tu1 -j "$offset" -N1 "$changed" | tr -d ' ')
    printf "\\$(printf '%03o' $(((byte + 1) % 256)))" |
        dd of="$changed" bs=1 seek="$offset" conv=notrunc status=none
    cmp -s "$file" "$changed" && fail "the byte was not changed"
    verify "$changed" && fail "$file: a changed byte at $offset still verifies"
    rm -f "$changed"
    echo "signed: $(basename "$file"); one byte changed: rejected"
}

# osslsigncode as the signing sees it: a stand-in first on PATH writes down each call's
# arguments and environment, then runs the real one with the same input.
real_osslsigncode=$(command -v osslsigncode) || fail "no osslsigncode"
mkdir bin calls
cat >bin/osslsigncode <<EOF
#!/usr/bin/env bash
call=\$(mktemp "$work/calls/call.XXXXXX")
printf '%s\\n' "\$@" >"\$call.arguments"
env >"\$call.environment"
exec "$real_osslsigncode" "\$@"
EOF
chmod +x bin/osslsigncode

PATH=$work/bin:$PATH QUORVEL_SIGN_PKCS12=$work/signing.p12 run "$QUORVEL_CPACK" \
    --config "$QUORVEL_CPACK_CONFIG" -B "$work/package" || fail "cpack with a certificate failed"
grep -qF "$QUORVEL_SIGN_PASSWORD" out.txt err.txt && fail "cpack printed the password"
[[ -z $(find "$work/package" -newer signing.p12 -type f -exec grep -lF "$QUORVEL_SIGN_PASSWORD" {} +) ]] ||
    fail "the password was written into a file"
# One signing per file in each of the zip and the installer, and one of the installer, none
# with the password among its arguments or anywhere in its environment: it came on the input.
signings=(calls/*.arguments)
expected_signings=$((2 * ${#signed_inside[@]} + 1))
[[ ${#signings[@]} == "$expected_signings" && -f ${signings[0]} ]] ||
    fail "osslsigncode ran ${#signings[@]} times through PATH, expected $expected_signings: $(ls calls)"
for call in "${signings[@]}"; do
    call=${call%.arguments}
    grep -qxF sign "$call.arguments" || fail "osslsigncode ran without sign: $(cat "$call.arguments")"
    grep -qF -- "$QUORVEL_SIGN_PASSWORD" "$call.arguments" &&
        fail "the password is among osslsigncode's arguments: $(tr '\n' ' ' <"$call.arguments")"
    grep -q '^QUORVEL_SIGN_PASSWORD=' "$call.environment" &&
        fail "osslsigncode ran with QUORVEL_SIGN_PASSWORD in its environment"
    grep -qF -- "$QUORVEL_SIGN_PASSWORD" "$call.environment" &&
        fail "osslsigncode's environment holds the password"
done
echo "osslsigncode: ${#signings[@]} signings, the password in no argument and no environment"

archives=(package/quorvel-loader-*-windows-x64.zip)
setups=(package/quorvel-loader-*-windows-x64-setup.exe)
[[ -f ${archives[0]} && -f ${setups[0]} ]] || fail "no zip or no installer"
mkdir unpacked
(cd unpacked && cmake -E tar xf "../${archives[0]}") || fail "cannot unpack ${archives[0]}"
folder=unpacked/$(basename "${archives[0]}" .zip)
for file in "${signed_inside[@]}"; do
    expect_signed "$folder/$file"
done
# What the installer packed: the files CPack staged for it.
staged=$(find package/_CPack_Packages -path '*/NSIS/*' -name quorvel-loader.exe | head -n 1)
[[ -n $staged ]] || fail "no staged files of the installer"
for file in "${signed_inside[@]}"; do
    expect_signed "$(dirname "$staged")/$file"
done
expect_signed "${setups[0]}"
# The checksum CPack writes is the signed installer's.
(cd package && sha256sum -c "$(basename "${setups[0]}").sha256" >/dev/null 2>&1) ||
    fail "the installer's checksum file is not the signed installer's"

# A wrong password: cpack fails, and the error it stops on is the password, not only that
# packing failed.
QUORVEL_SIGN_PASSWORD="not $QUORVEL_SIGN_PASSWORD" QUORVEL_SIGN_PKCS12=$work/signing.p12 \
    run "$QUORVEL_CPACK" --config "$QUORVEL_CPACK_CONFIG" -G ZIP -B "$work/wrong" &&
    fail "cpack with a wrong password succeeded"
# The last error before CPack's own closing lines.
last_error=$(grep -v '^CPack Error: ' err.txt | awk '/^CMake Error/ { text = "" } { text = text " " $0 } END { print text }' | tr -s ' ')
[[ $last_error == *"the password in QUORVEL_SIGN_PASSWORD does not open $work/signing.p12"* ]] ||
    fail "a wrong password ends on: $last_error"
[[ -z $(find "$work/wrong" -maxdepth 1 -name '*.zip') ]] || fail "a zip came out with a wrong password"
echo "wrong password: cpack stops on it"

# Without a certificate: the same zip, unsigned.
run env -u QUORVEL_SIGN_PKCS12 -u QUORVEL_SIGN_PASSWORD "$QUORVEL_CPACK" \
    --config "$QUORVEL_CPACK_CONFIG" -G ZIP -B "$work/unsigned" || fail "cpack without a certificate failed"
rm -rf unpacked && mkdir unpacked
(cd unpacked && cmake -E tar xf ../unsigned/"$(basename "${archives[0]}")") || fail "cannot unpack"
verify "$folder/quorvel-loader.exe" && fail "signed without a certificate"
echo "ok (signing)"
