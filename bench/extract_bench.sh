#!/usr/bin/env bash
# Whole-archive extraction: an extraction job of the service (POST /api/jobs,
# polled to its end) against the reference tools unpacking the same archive
# into the same file system: tar -xzf and bsdtar -xzf (tar.gz), unzip -q
# (ZIP), 7zz x (7z), unar (RAR 5 with stored entries, made with the tests' own
# writer: no free tool writes RAR). Prints each time and the ratio tool / service (above 1:
# the service is faster).
#
#   SIZE=20 FILES=2000 bench/extract_bench.sh     (from the repository root)
#
# INPUTS_ONLY=1 builds the inputs and stops (to make the large ones ahead of a timed run).
# SIZE is the tree's size in MiB (default 20, small enough for a quick run; the
# targets are measured at SIZE=1000 FILES=20000), FILES its number of files.
# Inputs are built under bench/work/extract-SIZE-FILES/ (git-ignored). The
# service is a Release build in build-release, in development mode with the
# archives under its ./content. Port 8888 is fixed, so when run as root the
# script re-runs itself in a private network namespace.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
PY=/usr/bin/python3
RUNS=${RUNS:-3}
SIZE=${SIZE:-20}
FILES=${FILES:-2000}
WORK="$REPO/bench/work/extract-$SIZE-$FILES"

run_in_private_network "$0" "$@"

build_release

mkdir -p "$WORK/svc/content" "$WORK/out"
SRC="$WORK/src"
if [[ ! -d "$SRC/tree" ]]; then
    echo "== making a tree of $FILES files, $SIZE MiB in all"
    "$PY" - "$SRC/tree" "$SIZE" "$FILES" <<'EOF'
import os, random, sys
root, size, files = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
rng = random.Random(1)
# Text-like data that compresses to about a third, varied file by file.
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))).encode()
         for _ in range(2000)]
pool = b" ".join(rng.choice(words) for _ in range(400000))
per = size // files
for i in range(files):
    d = os.path.join(root, "d%03d" % (i % 100), "e%02d" % (i % 7))
    os.makedirs(d, exist_ok=True)
    n = max(1, int(per * rng.uniform(0.2, 1.8)))
    at = rng.randrange(0, len(pool) - n) if n < len(pool) else 0
    data = (pool[at:at + n] * (n // len(pool) + 1))[:n]
    with open(os.path.join(d, "f%06d.txt" % i), "wb") as f:
        f.write(data)
EOF
fi
TGZ="$WORK/svc/content/tree.tar.gz"
ZIP="$WORK/svc/content/tree.zip"
SZ="$WORK/svc/content/tree.7z"
[[ -s "$TGZ" ]] || (cd "$SRC" && tar -czf "$TGZ.part" tree && mv "$TGZ.part" "$TGZ")
[[ -s "$ZIP" ]] || (cd "$SRC" && "$PY" - "$ZIP" <<'EOF'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1] + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for dirpath, dirs, files in os.walk("tree"):
        dirs.sort()
        for name in sorted(files):
            z.write(os.path.join(dirpath, name))
os.rename(sys.argv[1] + ".part", sys.argv[1])
EOF
)
[[ -s "$SZ" ]] || (cd "$SRC" && 7zz a -bd -y -mx=5 "$SZ.part.7z" tree >/dev/null && mv "$SZ.part.7z" "$SZ")
RAR="$WORK/svc/content/tree.rar"
if [[ ! -s "$RAR" ]]; then
    g++ -std=c++20 -O2 -I"$REPO/tests" -o "$WORK/make_rar" "$REPO/bench/make_rar_listing.cpp" \
        "$REPO/tests/support/rar4_writer.cpp" "$REPO/tests/support/rar5_writer.cpp" -lisal
    "$WORK/make_rar" tree "$SRC/tree" "$RAR"
fi

[[ -z "${INPUTS_ONLY:-}" ]] || exit 0
start_service "$WORK/svc"

# One whole-archive job of the service, to its end; the new folder is removed after.
service_extract() {
    local id state
    id=$(curl -sf -X POST -H 'Content-Type: application/json' -d "{\"archive\":\"$1\"}" \
        http://127.0.0.1:8888/api/jobs | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["id"])')
    while :; do
        state=$(curl -sf "http://127.0.0.1:8888/api/jobs/$id" | grep -o '"state":"[a-z]*"' | cut -d'"' -f4)
        [[ "$state" == running ]] || break
        sleep 0.01
    done
    [[ "$state" == done ]] || { echo "job ended $state" >&2; exit 1; }
}
timed_service() {
    local best="" t0 t1 t n=0
    while [ $n -lt "$RUNS" ]; do
        rm -rf "$WORK/svc/content/tree"
        sync
        t0=$(date +%s.%N)
        service_extract "$1"
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
        n=$((n + 1))
    done
    rm -rf "$WORK/svc/content/tree"
    printf '%.3f' "$best"
}
# A reference tool unpacking into a fresh folder beside the archives, synced
# as the service syncs its tree before the rename.
timed_tool() {
    local best="" t0 t1 t n=0
    while [ $n -lt "$RUNS" ]; do
        rm -rf "$WORK/out" && mkdir -p "$WORK/out"
        sync
        t0=$(date +%s.%N)
        (cd "$WORK/out" && "$@" >/dev/null && sync -f .)
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
        n=$((n + 1))
    done
    rm -rf "$WORK/out"
    printf '%.3f' "$best"
}

echo "== whole-archive extraction, $FILES files, $SIZE MiB, best of $RUNS (s)"
printf '%-10s %10s %-14s %10s %8s\n' format service tool time ratio
report() {
    printf '%-10s %10s %-14s %10s %8s\n' "$1" "$2" "$3" "$4" "$(ratio "$4" "$2")"
}
s=$(timed_service tree.tar.gz)
report tar.gz "$s" "tar -xzf" "$(timed_tool tar -xzf "$TGZ")"
report tar.gz "$s" "bsdtar -xzf" "$(timed_tool bsdtar -xzf "$TGZ")"
s=$(timed_service tree.zip)
report zip "$s" "unzip -q" "$(timed_tool unzip -q "$ZIP")"
s=$(timed_service tree.7z)
report 7z "$s" "7zz x" "$(timed_tool 7zz x -bd -y "$SZ")"
s=$(timed_service tree.rar)
report rar "$s" "unar" "$(timed_tool unar -q -D -o . "$RAR")"
