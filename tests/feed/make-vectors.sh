#!/usr/bin/env bash
# Writes tests/feed/vectors.json: signatures every verifier of this project must judge alike.
# Valid ones from `quorvel-loader sign` and from Debian's minisign (prehashed and legacy), all with
# the example test key (examples/feed/test-key.key, its documented password), one from a
# throwaway second key; then each spoiled as its name says, with the verdict it must get.
#
#   tests/feed/make-vectors.sh build/asan/bin/quorvel-loader
set -euo pipefail
loader=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$source_dir"/examples/feed/test-key.key "$source_dir"/examples/feed/test-key.pub .
password=example-test-key-never-for-real-firmware
printf '{"format_version":1,"product":"vector","sequence":1}\n' >message
printf '%s\n' "$password" | "$loader" sign message --key test-key.key \
    --trusted-comment "vector signed by quorvel-loader" >/dev/null
mv message.minisig quorvel.minisig
printf '%s\n' "$password" | minisign -S -s test-key.key -m message -x minisign.minisig \
    -t "vector signed by minisign" >/dev/null 2>&1
printf '%s\n' "$password" | minisign -S -l -s test-key.key -m message -x legacy.minisig \
    -t "vector signed by minisign, legacy" >/dev/null 2>&1
minisign -G -W -p other.pub -s other.key >/dev/null 2>&1 </dev/null
minisign -S -s other.key -m message -x other.minisig -t "vector signed by another key" \
    >/dev/null 2>&1 </dev/null
for signature in quorvel minisign legacy; do
    minisign -V -q -p test-key.pub -m message -x $signature.minisig
done
python3 - "$source_dir/tests/feed/vectors.json" <<'PY'
import base64, json, sys

def read(name):
    return open(name).read()

message = read("message")
quorvel, minisign, legacy, other = (read(n + ".minisig") for n in ("quorvel", "minisign", "legacy", "other"))

def lines(signature):
    return signature.split("\n")

def with_line(signature, index, replace):
    parts = lines(signature)
    parts[index] = replace(parts[index])
    return "\n".join(parts)

def patch_bytes(line, change):
    raw = bytearray(base64.b64decode(line))
    change(raw)
    return base64.b64encode(bytes(raw)).decode()

test_id = base64.b64decode(lines(read("test-key.pub"))[1])[2:10]
changed = message.replace("vector", "vectoR")
vectors = [
    ("valid, quorvel-loader sign (prehashed ED)", message, quorvel, "valid", "quorvel-loader"),
    ("valid, minisign -S (prehashed ED)", message, minisign, "valid", "minisign"),
    ("valid, minisign -S -l (legacy Ed)", message, legacy, "valid", "minisign"),
    ("empty signature", message, "", "missing", "quorvel-loader"),
    ("signature of blank lines", message, "\n\n", "missing", "quorvel-loader"),
    ("truncated signature, half of the file", message, quorvel[: len(quorvel) // 2], "malformed", "quorvel-loader"),
    ("truncated signature, no global signature", message, "\n".join(lines(quorvel)[:3]) + "\n", "malformed", "quorvel-loader"),
    ("truncated signature line, 4 characters cut", message, with_line(quorvel, 1, lambda l: l[:-4]), "malformed", "quorvel-loader"),
    ("another key's signature", message, other, "other-key", "minisign"),
    ("another key's signature relabelled with the test key's id", message,
     with_line(other, 1, lambda l: patch_bytes(l, lambda r: r.__setitem__(slice(2, 10), test_id))), "invalid", "minisign"),
    ("one changed byte in the message", changed, quorvel, "invalid", "quorvel-loader"),
    ("one changed byte in the message, minisign's signature", changed, minisign, "invalid", "minisign"),
    ("one changed byte in the message, legacy signature", changed, legacy, "invalid", "minisign"),
    ("one byte appended to the message", message + " ", quorvel, "invalid", "quorvel-loader"),
    ("one flipped bit in the signature", message,
     with_line(quorvel, 1, lambda l: patch_bytes(l, lambda r: r.__setitem__(20, r[20] ^ 1))), "invalid", "quorvel-loader"),
    ("trusted comment changed", message,
     with_line(quorvel, 2, lambda l: l.replace("quorvel-loader", "someone else")), "comment-forged", "quorvel-loader"),
    ("unknown algorithm", message,
     with_line(quorvel, 1, lambda l: patch_bytes(l, lambda r: r.__setitem__(1, ord("X")))), "algorithm", "quorvel-loader"),
]
table = {
    "comment": "Signature test vectors for every verifier of quorvel-loader's firmware feeds "
               "(minisign's Ed25519 format). Made by tests/feed/make-vectors.sh. Each vector: the "
               "message (UTF-8), the whole signature file, the key that is pinned, and the verdict "
               "the verifier must give: valid, missing, malformed, algorithm, other-key, invalid "
               "or comment-forged. made_by names the program that made the signature before it "
               "was spoiled.",
    "keys": {
        "test": lines(read("test-key.pub"))[1],
        "other": lines(read("other.pub"))[1],
    },
    "vectors": [],
}
import subprocess
# minisign itself must agree: it accepts exactly the vectors marked valid.
for name, text, signature, verdict, made_by in vectors:
    open("checked", "w").write(text)
    open("checked.minisig", "w").write(signature)
    accepted = subprocess.run(["minisign", "-V", "-q", "-p", "test-key.pub", "-m", "checked"],
                              capture_output=True).returncode == 0
    assert accepted == (verdict == "valid"), f"minisign disagrees on: {name}"
for name, text, signature, verdict, made_by in vectors:
    entry = {"name": name, "key": "test", "message": text, "signature": signature,
             "verdict": verdict, "made_by": made_by}
    if verdict == "valid":
        entry["trusted_comment"] = lines(signature)[2][len("trusted comment: "):]
    table["vectors"].append(entry)
open(sys.argv[1], "w").write(json.dumps(table, indent=2) + "\n")
PY
echo "wrote $source_dir/tests/feed/vectors.json"
