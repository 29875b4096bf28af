#!/usr/bin/env bash
# ZIP benchmark: listing a ZIP of 100,000 entries and streaming a 1 GB deflated
# entry through the service, against unzip and bsdtar, plus the service's peak
# resident memory while streaming. Prints ratios in one run.
#
#   bench/zip_bench.sh            (from the repository root)
#
# Inputs are built once under bench/work/ (git-ignored). The service is a
# Release build in build-release, started in development mode with the
# archives under its ./content. Port 8888 is fixed, so when run as root the
# script re-runs itself in a private network namespace to keep out of the way
# of anything else on that port.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK="$REPO/bench/work"
PY=/usr/bin/python3
RUNS=${RUNS:-3}

run_in_private_network "$0" "$@"

build_release

mkdir -p "$WORK/svc/content"
LIST_ZIP="$WORK/svc/content/list100k.zip"
BIG_ZIP="$WORK/svc/content/big1g.zip"

if [[ ! -s "$LIST_ZIP" ]]; then
    echo "== making $LIST_ZIP (100,000 entries)"
    "$PY" - "$LIST_ZIP" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + ".part", "w", zipfile.ZIP_STORED) as z:
    for i in range(100000):
        d = "dir%03d/" % (i % 500)
        z.writestr(zipfile.ZipInfo(d + "file-%06d.txt" % i, (2020, 1, 1, 0, 0, 0)), b"entry %d\n" % i)
import os; os.rename(sys.argv[1] + ".part", sys.argv[1])
EOF
fi

if [[ ! -s "$BIG_ZIP" ]]; then
    echo "== making $BIG_ZIP (one 1 GiB deflated entry)"
    "$PY" - "$BIG_ZIP" <<'EOF'
import os, random, sys, zipfile
# Text-like data that deflates to roughly a third: lines of words drawn from
# a small vocabulary with random numbers, varied block by block.
rng = random.Random(1)
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))).encode()
         for _ in range(2000)]
blocks = []
for _ in range(16):
    lines = []
    size = 0
    while size < 4 << 20:
        line = b" ".join(rng.choice(words) for _ in range(10)) + b" %d\n" % rng.randint(0, 10**9)
        lines.append(line)
        size += len(line)
    blocks.append(b"".join(lines)[: 4 << 20])
total = 1 << 30
zi = zipfile.ZipInfo("big.bin", (2020, 1, 1, 0, 0, 0))
zi.compress_type = zipfile.ZIP_DEFLATED
with zipfile.ZipFile(sys.argv[1] + ".part", "w", compresslevel=1) as z:
    with z.open(zi, "w", force_zip64=True) as w:
        written = 0
        i = 0
        while written < total:
            b = blocks[i % len(blocks)]
            w.write(b)
            written += len(b)
            i += 1
os.rename(sys.argv[1] + ".part", sys.argv[1])
EOF
fi

# CPU seconds (user + system) of one run of a reference tool.
tool_cpu() {
    local out
    out=$( { /usr/bin/time -f '%U %S' "$@" >/dev/null; } 2>&1 | tail -1)
    echo "$out" | awk '{printf "%.3f", $1 + $2}'
}

start_service "$WORK/svc"
TICKS=$(getconf CLK_TCK)
service_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
# CPU seconds the service spent on one run of a request function.
service_cpu() {
    local a b
    a=$(service_ticks)
    "$@"
    b=$(service_ticks)
    printf '%.3f' "$(echo "($b - $a) / $TICKS" | bc -l)"
}
kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$PID/status"; }
echo "service pid $PID, resident after start: $(kb VmRSS) kB"

stream_service() { curl -sf -o /dev/null "http://127.0.0.1:8888/api/extract?archive=big1g.zip&file=big.bin&action=preview"; }
stream_bsdtar() { bsdtar -xOf "$BIG_ZIP" big.bin; }
stream_unzip() { unzip -p "$BIG_ZIP" big.bin; }
list_service() { curl -sf -o /dev/null "http://127.0.0.1:8888/api/list?file=list100k.zip"; }
list_unzip() { unzip -Z1 "$LIST_ZIP"; }
list_bsdtar() { bsdtar -tf "$LIST_ZIP"; }

uptime
echo "== streaming a 1 GiB deflated entry (best of $RUNS)"
s_svc=$(best_of stream_service)
hwm_stream=$(kb VmHWM)
s_bsd=$(best_of stream_bsdtar)
s_unz=$(best_of stream_unzip)
echo "service preview ${s_svc}s   bsdtar -xOf ${s_bsd}s   unzip -p ${s_unz}s   (wall)"
c_svc=$(service_cpu stream_service)
c_bsd=$(tool_cpu bsdtar -xOf "$BIG_ZIP" big.bin)
echo "service ${c_svc}s   bsdtar -xOf ${c_bsd}s   (CPU, one run)"

echo "== listing 100,000 entries (best of $RUNS)"
l_svc=$(best_of list_service)
hwm_list=$(kb VmHWM)
l_unz=$(best_of list_unzip)
l_bsd=$(best_of list_bsdtar)
echo "service /api/list ${l_svc}s   unzip -Z1 ${l_unz}s   bsdtar -tf ${l_bsd}s   (wall)"
cl_svc=$(service_cpu list_service)
cl_unz=$(tool_cpu unzip -Z1 "$LIST_ZIP")
echo "service ${cl_svc}s   unzip -Z1 ${cl_unz}s   (CPU, one run)"

echo "== ratios (above 1: the service is faster; wall time, and CPU time as the fairer"
echo "   figure when the machine is shared)"
echo "streaming vs bsdtar -xOf : $(ratio "$s_bsd" "$s_svc")x wall, $(ratio "$c_bsd" "$c_svc")x CPU   (target >= 2)"
echo "streaming vs unzip -p    : $(ratio "$s_unz" "$s_svc")x"
echo "listing vs unzip -Z1     : $(ratio "$l_unz" "$l_svc")x wall, $(ratio "$cl_unz" "$cl_svc")x CPU   (target >= 1)"
echo "listing vs bsdtar -tf    : $(ratio "$l_bsd" "$l_svc")x"
echo "peak RSS while streaming : $((hwm_stream / 1024)) MB   (target < 40)"
echo "peak RSS after listing   : $((hwm_list / 1024)) MB"
