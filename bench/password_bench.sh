#!/usr/bin/env bash
# Encrypted archives benchmark: a 500 MB entry of mixed data (text and some
# noise) in a ZIP with WinZip AES-256 (deflated) streamed through the service,
# against the same entry in a ZIP without encryption and against
# `7zz e -so -p` of the encrypted one; and a 7zAES LZMA2 entry against the
# same entry in a 7z without encryption.
#
#   bench/password_bench.sh               (from the repository root)
#   SIZE_MB=100 RUNS=2 bench/password_bench.sh
#
# Inputs are built once under bench/work/password-<size>/ (git-ignored).
# Port 8888 is fixed, so as root the script re-runs itself in a private
# network namespace.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
PY=/usr/bin/python3
RUNS=${RUNS:-3}
SIZE_MB=${SIZE_MB:-500}
WORK="$REPO/bench/work/password-$SIZE_MB"
PASSWORD="bench-Geheim-1"  # ASCII: 7zz takes no other ZIP passwords

run_in_private_network "$0" "$@"

build_release

mkdir -p "$WORK/svc/content"
DATA="$WORK/data.bin"
if [[ ! -s "$DATA" ]]; then
    echo "== making $DATA ($SIZE_MB MB of mixed data)"
    "$PY" - "$DATA" "$SIZE_MB" <<'PYEOF'
import os, random, sys
rng = random.Random(7)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
block = " ".join(rng.choice(words) for _ in range(800_000)).encode()
total = int(sys.argv[2]) << 20
with open(sys.argv[1] + ".part", "wb") as f:
    written = 0
    while written < total:
        cut = rng.randrange(len(block))
        chunk = (block[cut:] + block[:cut] + rng.randbytes(256 * 1024))[: total - written]
        f.write(chunk)
        written += len(chunk)
os.rename(sys.argv[1] + ".part", sys.argv[1])
PYEOF
fi

make_archive() {  # name, then 7zz's options
    local out="$WORK/svc/content/$1"
    shift
    [[ -s "$out" ]] && return
    echo "== making $out"
    (cd "$WORK" && 7zz a -bso0 -bsp0 "$@" "$out.part" data.bin && mv "$out.part" "$out")
}
make_archive plain.zip -tzip -mx=1
make_archive aes.zip -tzip -mx=1 -mem=AES256 "-p$PASSWORD"
make_archive plain.7z -t7z -m0=LZMA2 -mx=1
make_archive aes.7z -t7z -m0=LZMA2 -mx=1 "-p$PASSWORD"

start_service "$WORK/svc"
HEADER="X-Archive-Password: $("$PY" -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$PASSWORD")"
url() { echo "http://127.0.0.1:8888/api/extract?archive=$1&file=data.bin&action=preview"; }
for a in plain.zip aes.zip plain.7z aes.7z; do
    if ! cmp -s <(curl -sf -H "$HEADER" "$(url "$a")") "$DATA"; then
        echo "$a: the service's bytes differ from the original" >&2
        exit 1
    fi
done

stream() { curl -sf -o /dev/null -H "$HEADER" "$(url "$1")"; }
stream_7zz() { 7zz e -so "-p$PASSWORD" "$WORK/svc/content/aes.zip" data.bin; }
uptime
t_plain_zip=$(best_of stream plain.zip)
t_aes_zip=$(best_of stream aes.zip)
t_7zz=$(best_of stream_7zz)
t_plain_7z=$(best_of stream plain.7z)
t_aes_7z=$(best_of stream aes.7z)
printf '%-34s %9ss\n' "ZIP deflate, unencrypted" "$t_plain_zip" "ZIP deflate, AES-256" "$t_aes_zip" \
    "7zz e -so -p (the AES-256 ZIP)" "$t_7zz" "7z LZMA2, unencrypted" "$t_plain_7z" "7z LZMA2, 7zAES" "$t_aes_7z"
echo "ZIP AES-256 vs unencrypted: $(ratio "$t_plain_zip" "$t_aes_zip")x (target >= 0.9x)"
echo "ZIP AES-256 vs 7zz e -so -p: $(ratio "$t_7zz" "$t_aes_zip")x (target >= 1.5x)"
echo "7zAES LZMA2 vs unencrypted: $(ratio "$t_plain_7z" "$t_aes_7z")x (target >= 0.95x)"
