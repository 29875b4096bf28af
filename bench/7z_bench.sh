#!/bin/sh
# 7z benchmark: the service against 7zz and bsdtar, in one run.
#   listing:  a 7z of 10,000 entries        — /api/list vs `7zz l` and `bsdtar -tf`
#   preview:  one large LZMA2 entry (solid)  — /api/extract preview vs `bsdtar -xOf` and `7zz e -so`
# Inputs are made once under bench/work/7z; the Release binary is built in
# build-release. The service runs in a private network namespace so that port
# 8888 is free. BIG_MB sets the size of the large entry (default 500).
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
run_in_private_network "$0" "$@"

BIG_MB=${BIG_MB:-500}
WORK=$REPO/bench/work/7z
RUNS=${RUNS:-3}
LIST_REPEAT=${LIST_REPEAT:-20}
mkdir -p "$WORK/content"

build_release

LIST=$WORK/content/list.7z
BIG=$WORK/content/big.7z
if [ ! -f "$LIST" ]; then
    echo "== making $LIST (10,000 entries)"
    rm -rf "$WORK/tree" && mkdir -p "$WORK/tree"
    /usr/bin/python3 - "$WORK/tree" <<'EOF'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(f"{root}/dir{d:03}", exist_ok=True)
    for f in range(99):
        with open(f"{root}/dir{d:03}/file{f:03}.txt", "w") as fh:
            fh.write(f"entry {d} {f}\n" * (1 + f % 7))
EOF
    (cd "$WORK/tree" && 7zz a -bso0 -bsp0 "$LIST.tmp" . && mv "$LIST.tmp" "$LIST")
    rm -rf "$WORK/tree"
fi
if [ ! -f "$BIG" ]; then
    echo "== making $BIG (${BIG_MB} MB LZMA2 entry)"
    mkdir -p "$WORK/bigsrc"
    # Base64 of random bytes: compresses to about three quarters, like real mixed data.
    head -c $((BIG_MB * 1024 * 1024 * 3 / 4)) /dev/urandom | base64 -w 76 > "$WORK/bigsrc/big.bin"
    (cd "$WORK/bigsrc" && 7zz a -bso0 -bsp0 -m0=lzma2 -mx=1 "$BIG.tmp" big.bin && mv "$BIG.tmp" "$BIG")
    rm -rf "$WORK/bigsrc"
fi

repeat() {
    k=$1; shift
    j=0
    while [ $j -lt "$k" ]; do "$@"; j=$((j + 1)); done
}

start_service "$WORK"

URL=http://127.0.0.1:8888
entries=$(curl -s "$URL/api/list?file=list.7z" | grep -o '"name"' | wc -l)
[ "$entries" -ge 10000 ] || { echo "listing gave $entries entries"; exit 1; }
size=$(curl -s "$URL/api/extract?archive=big.7z&file=big.bin&action=preview" | wc -c)
want=$(bsdtar -xOf "$BIG" big.bin | wc -c)
[ "$size" = "$want" ] || { echo "preview gave $size bytes, want $want"; exit 1; }

echo "== listing ($entries entries, best of $RUNS, $LIST_REPEAT listings each)"
svc=$(best_of repeat "$LIST_REPEAT" curl -s -o /dev/null "$URL/api/list?file=list.7z")
bsd=$(best_of repeat "$LIST_REPEAT" bsdtar -tf "$LIST")
szz=$(best_of repeat "$LIST_REPEAT" 7zz l "$LIST")
echo "service ${svc}s  bsdtar -tf ${bsd}s  7zz l ${szz}s"
echo "listing speed vs bsdtar: $(ratio "$bsd" "$svc")x   vs 7zz: $(ratio "$szz" "$svc")x   (>1 = service faster)"

echo "== preview of a $((want / 1048576)) MiB LZMA2 entry (best of $RUNS)"
svc=$(best_of curl -s -o /dev/null "$URL/api/extract?archive=big.7z&file=big.bin&action=preview")
bsd=$(best_of bsdtar -xOf "$BIG" big.bin)
szz=$(best_of 7zz e -so "$BIG" big.bin)
mb=$(echo "$want / 1048576" | bc -l)
echo "service ${svc}s ($(echo "scale=1; $mb / $svc" | bc -l) MiB/s)  bsdtar -xOf ${bsd}s  7zz e -so ${szz}s"
echo "preview throughput vs bsdtar: $(ratio "$bsd" "$svc")x   vs 7zz: $(ratio "$szz" "$svc")x"
