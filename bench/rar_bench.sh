#!/usr/bin/env bash
# RAR benchmark: listing a RAR of 1,000 entries and previewing the 240 MB PPMd
# entry of the shared samples through the service, against lsar -j and
# unar -o - run directly on the same files. Prints ratios in one run.
#
#   bench/rar_bench.sh            (from the repository root)
#
# Inputs are made under bench/work/ (git-ignored). The service is a Release
# build in build-release, started in development mode with the archives under
# its ./content. Port 8888 is fixed, so when run as root the script re-runs
# itself in a private network namespace.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK="$REPO/bench/work"
PY=/usr/bin/python3
RUNS=${RUNS:-3}
SAMPLE="$REPO/tests/fixtures/rar/rar_ppmd_lzss_conversion.rar"

run_in_private_network "$0" "$@"

build_release

mkdir -p "$WORK/rarsvc/content"
LIST_RAR="$WORK/rarsvc/content/list1k.rar"
BIG_RAR="$WORK/rarsvc/content/ppmd.rar"
BIG_ENTRY=ppmd_lzss_conversion_test.txt
cp -f "$SAMPLE" "$BIG_RAR"

if [[ ! -s "$LIST_RAR" ]]; then
    echo "== making $LIST_RAR (1,000 stored entries, RAR 5)"
    "$PY" - "$LIST_RAR" <<'EOF'
import os, struct, sys, zlib
def vint(v):
    out = b""
    while True:
        b, v = v & 0x7F, v >> 7
        if v: out += bytes([b | 0x80])
        else: return out + bytes([b])
def block(body, data=b""):
    sized = vint(len(body)) + body
    return struct.pack("<I", zlib.crc32(sized)) + sized + data
out = [b"Rar!\x1a\x07\x01\x00", block(vint(1) + vint(0) + vint(0))]
for i in range(1000):
    name = ("dir%02d/file-%04d.txt" % (i % 20, i)).encode()
    data = b"entry %d\n" % i
    body = (vint(2) + vint(2) + vint(len(data)) + vint(6) + vint(len(data)) + vint(0o100644)
            + struct.pack("<II", 1600000000 + i, zlib.crc32(data)) + vint(0) + vint(1) + vint(len(name)) + name)
    out.append(block(body, data))
out.append(block(vint(5) + vint(0) + vint(0)))
open(sys.argv[1] + ".part", "wb").write(b"".join(out))
os.rename(sys.argv[1] + ".part", sys.argv[1])
EOF
fi


start_service "$WORK/rarsvc"

list_service() { curl -sf -o /dev/null "http://127.0.0.1:8888/api/list?file=list1k.rar"; }
list_lsar() { lsar -j "$LIST_RAR" </dev/null; }
preview_service() {
    curl -sf -o /dev/null "http://127.0.0.1:8888/api/extract?archive=ppmd.rar&file=$BIG_ENTRY&action=preview"
}
preview_unar() { unar -q -o - "$BIG_RAR" "$BIG_ENTRY" </dev/null; }

echo "== listing 1,000 entries (best of $RUNS)"
l_svc=$(best_of list_service)
l_lsar=$(best_of list_lsar)
echo "service /api/list ${l_svc}s   lsar -j ${l_lsar}s"

echo "== previewing the 240 MB PPMd entry (best of $RUNS)"
p_svc=$(best_of preview_service)
p_unar=$(best_of preview_unar)
echo "service preview ${p_svc}s   unar -o - ${p_unar}s"

echo "== ratios"
echo "listing time vs lsar -j     : $(ratio "$l_svc" "$l_lsar")x   (target <= 1.2)"
echo "preview throughput vs unar  : $(ratio "$p_unar" "$p_svc")x   (target >= 0.9)"
