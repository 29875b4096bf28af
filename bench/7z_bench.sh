#!/bin/sh
# 7z benchmark: the service against 7zz and bsdtar, in one run.
#   streaming: one large LZMA2 entry (7zz's default multi-threaded encoder at
#              -mx=1, so the stream is cut into blocks) — /api/extract preview vs
#              `7zz e -so` and `bsdtar -xOf`, and the service's memory meanwhile
#   -mx=3:     a 500,000,000-byte entry packed by `7zz a -m0=lzma2 -mx=3`
#              (LZMA2:22, a dictionary reset every 16 MiB) — the same comparison,
#              and the CPU the service spends, so that both cores are seen working
#   deep entry: the last entry of a solid 7z of mixed files (-mx=5 -mmt=4) — preview vs
#              `7zz e -so` of the same entry
#   listing:   a 7z of 10,000 entries — /api/list vs `bsdtar -tf` and `7zz l`
#   solid -mmt=2: a solid 7z of mixed 50 KB files made by `7zz a -mx=5 -mmt=2`
#              (LZMA2:25, one dictionary reset at its start): its listing, then
#              the last entry's preview twice — the first read decodes the block
#              and leaves resume points, the later ones start at the last point
#              — vs `7zz e -so` of the same entry, and the service's memory and
#              the points it wrote to its temporary folder
#   long entry: a 200 MB entry (base64 of random bytes) packed by `7zz a -mx=5
#              -mmt=2` (one LZMA2 block, no reset after its start): a first
#              preview (one decoder, leaving resume points), then previews from
#              the points, whose stretches two workers decode at once, vs `7zz e
#              -so`, with the service's CPU; ONLY_LONG=1 for it alone (LONG_MB
#              sets the size)
# Inputs are made once under bench/work/7z; the Release binary is built in
# build-release. The service runs in a private network namespace so that port
# 8888 is free. Sizes are scaled down from the targets' (500 MB entry, 1 GB
# solid archive of 10,000 files) so the inputs build in minutes on a small
# shared machine: BIG_MB (default 200) and DEEP_MB (default 300, one file per
# 100 KB) set them. MX3_BYTES (default 500000000) sets the -mx=3 entry's size;
# ONLY_MX3=1 makes and measures that input alone. SOLID2_MB (default 1000,
# 20,000 files) sets the -mmt=2 archive's size; ONLY_SOLID2=1 measures it alone.
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
run_in_private_network "$0" "$@"

BIG_MB=${BIG_MB:-200}
DEEP_MB=${DEEP_MB:-300}
MX3_BYTES=${MX3_BYTES:-500000000}
ONLY_MX3=${ONLY_MX3:-}
SOLID2_MB=${SOLID2_MB:-1000}
ONLY_SOLID2=${ONLY_SOLID2:-}
LONG_MB=${LONG_MB:-200}
ONLY_LONG=${ONLY_LONG:-}
WORK=$REPO/bench/work/7z
RUNS=${RUNS:-3}
LIST_REPEAT=${LIST_REPEAT:-20}
mkdir -p "$WORK/content"

build_release

LIST=$WORK/content/list.7z
BIG=$WORK/content/big-$BIG_MB.7z
DEEP=$WORK/content/deep-$DEEP_MB-mt4.7z
MX3=$WORK/content/mx3-$MX3_BYTES.7z
# Files of one size in folders of PER_DIR, a third each text, base64 of random
# bytes and random bytes (like photos), MB megabytes in all:
#   make_mixed_files DIR MB FILE_BYTES PER_DIR SEED
make_mixed_files() {
    /usr/bin/python3 - "$@" <<'PY'
import base64, os, random, sys
root, mb, size, per_dir, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
r = random.Random(seed)
for i in range(mb * 1_000_000 // size):
    d = f"{root}/d{i // per_dir:03}"
    os.makedirs(d, exist_ok=True)
    kind = i % 3
    if kind == 0:    # text
        body = b"".join(b"line %d of file %d, some words to compress\n" % (k, i) for k in range(size * 23 // 1000))
    elif kind == 1:  # base64 of random bytes
        body = base64.b64encode(r.randbytes(size * 3 // 4))
    else:
        body = r.randbytes(size)
    with open(f"{d}/f{i:05}.dat", "wb") as fh:
        fh.write(body[:size])
PY
}

LONG=$WORK/content/long-$LONG_MB-mt2.7z
if [ -z "$ONLY_MX3$ONLY_SOLID2" ] && [ ! -f "$LONG" ]; then
    echo "== making $LONG (a $LONG_MB MB entry, -mx=5 -mmt=2)"
    rm -rf "$WORK/longsrc" && mkdir -p "$WORK/longsrc"
    head -c $((LONG_MB * 1000000 * 3 / 4 + 3)) /dev/urandom | base64 -w 76 | head -c $((LONG_MB * 1000000)) > "$WORK/longsrc/long.bin"
    (cd "$WORK/longsrc" && 7zz a -bso0 -bsp0 -m0=lzma2 -mx=5 -mmt=2 "$LONG.tmp" long.bin && mv "$LONG.tmp" "$LONG")
    rm -rf "$WORK/longsrc"
fi

SOLID2=$WORK/content/solid-$SOLID2_MB-mt2.7z
if [ -z "$ONLY_MX3$ONLY_LONG" ] && [ ! -f "$SOLID2" ]; then
    echo "== making $SOLID2 (${SOLID2_MB} MB of mixed 50 KB files, solid, -mx=5 -mmt=2)"
    rm -rf "$WORK/solid2src" && mkdir -p "$WORK/solid2src"
    make_mixed_files "$WORK/solid2src" "$SOLID2_MB" 50000 200 9
    (cd "$WORK/solid2src" && 7zz a -bso0 -bsp0 -mx=5 -mmt=2 "$SOLID2.tmp" . && mv "$SOLID2.tmp" "$SOLID2")
    rm -rf "$WORK/solid2src"
fi
[ -n "$ONLY_MX3$ONLY_LONG" ] || SOLID2_ENTRY=$(7zz l -slt "$SOLID2" | awk -F' = ' '$1 == "Path" {p = $2} END {print p}')
if [ -z "$ONLY_MX3$ONLY_SOLID2$ONLY_LONG" ] && [ ! -f "$LIST" ]; then
    echo "== making $LIST (10,000 entries)"
    rm -rf "$WORK/tree" && mkdir -p "$WORK/tree"
    /usr/bin/python3 - "$WORK/tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(f"{root}/dir{d:03}", exist_ok=True)
    for f in range(99):
        with open(f"{root}/dir{d:03}/file{f:03}.txt", "w") as fh:
            fh.write(f"entry {d} {f}\n" * (1 + f % 7))
PY
    (cd "$WORK/tree" && 7zz a -bso0 -bsp0 "$LIST.tmp" . && mv "$LIST.tmp" "$LIST")
    rm -rf "$WORK/tree"
fi
if [ -z "$ONLY_MX3$ONLY_SOLID2$ONLY_LONG" ] && [ ! -f "$BIG" ]; then
    echo "== making $BIG (${BIG_MB} MB LZMA2 entry)"
    mkdir -p "$WORK/bigsrc"
    # Base64 of random bytes: compresses to about three quarters, like real mixed data.
    head -c $((BIG_MB * 1024 * 1024 * 3 / 4)) /dev/urandom | base64 -w 76 > "$WORK/bigsrc/big.bin"
    (cd "$WORK/bigsrc" && 7zz a -bso0 -bsp0 -m0=lzma2 -mx=1 "$BIG.tmp" big.bin && mv "$BIG.tmp" "$BIG")
    rm -rf "$WORK/bigsrc"
fi
if [ -z "$ONLY_SOLID2$ONLY_LONG" ] && [ ! -f "$MX3" ]; then
    echo "== making $MX3 ($MX3_BYTES bytes, -m0=lzma2 -mx=3)"
    mkdir -p "$WORK/mx3src"
    # Base64 of random bytes, cut to the size.
    head -c $((MX3_BYTES * 3 / 4 + 3)) /dev/urandom | base64 -w 76 | head -c "$MX3_BYTES" > "$WORK/mx3src/big.bin"
    (cd "$WORK/mx3src" && 7zz a -bso0 -bsp0 -m0=lzma2 -mx=3 "$MX3.tmp" big.bin && mv "$MX3.tmp" "$MX3")
    rm -rf "$WORK/mx3src"
fi
if [ -z "$ONLY_MX3$ONLY_SOLID2$ONLY_LONG" ] && [ ! -f "$DEEP" ]; then
    echo "== making $DEEP (${DEEP_MB} MB of mixed files, solid, -mx=5 -mmt=4)"
    rm -rf "$WORK/deepsrc" && mkdir -p "$WORK/deepsrc"
    make_mixed_files "$WORK/deepsrc" "$DEEP_MB" 100000 100 5
    # Four threads, as on a user's four-core machine: at -mx=5 7-Zip cuts LZMA2
    # into blocks only when it has more threads than one block's match finder
    # takes (two), so on a two-core machine its default makes one block.
    (cd "$WORK/deepsrc" && 7zz a -bso0 -bsp0 -mx=5 -mmt=4 "$DEEP.tmp" . && mv "$DEEP.tmp" "$DEEP")
    rm -rf "$WORK/deepsrc"
fi
[ -n "$ONLY_MX3$ONLY_SOLID2$ONLY_LONG" ] || DEEP_ENTRY=$(7zz l -slt "$DEEP" | awk -F' = ' '$1 == "Path" {p = $2} END {print p}')

repeat() {
    k=$1; shift
    j=0
    while [ $j -lt "$k" ]; do "$@"; j=$((j + 1)); done
}

# CPU seconds (user + system) of one run of a reference tool.
tool_cpu() {
    out=$( { /usr/bin/time -f '%U %S' "$@" >/dev/null; } 2>&1 | tail -1)
    echo "$out" | awk '{printf "%.3f", $1 + $2}'
}

start_service "$WORK"
kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$PID/status"; }
TICKS=$(getconf CLK_TCK)
service_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
# CPU seconds the service spent on one run of a request function.
service_cpu() {
    a=$(service_ticks)
    "$@"
    b=$(service_ticks)
    printf '%.3f' "$(echo "($b - $a) / $TICKS" | bc -l)"
}
idle=$(kb VmRSS)

URL=http://127.0.0.1:8888
BIGNAME=$(basename "$BIG")
DEEPNAME=$(basename "$DEEP")
MX3NAME=$(basename "$MX3")
mx3_service() { curl -sf -o /dev/null "$URL/api/extract?archive=$MX3NAME&file=big.bin&action=preview"; }
stream_service() { curl -sf -o /dev/null "$URL/api/extract?archive=$BIGNAME&file=big.bin&action=preview"; }
deep_service() { curl -sf -o /dev/null "$URL/api/extract?archive=$DEEPNAME&file=$DEEP_ENTRY&action=preview"; }

# The -mx=3 entry: its bytes checked against 7zz's, then timed.
mx3_section() {
    uptime
    echo "== streaming the $MX3_BYTES-byte -mx=3 entry (best of $RUNS)"
    [ "$(curl -sf "$URL/api/extract?archive=$MX3NAME&file=big.bin&action=preview" | md5sum)" = \
      "$(7zz e -so "$MX3" big.bin | md5sum)" ] || { echo "the -mx=3 preview differs from 7zz's"; exit 1; }
    msvc=$(best_of mx3_service)
    mbsd=$(best_of bsdtar -xOf "$MX3" big.bin)
    mszz=$(best_of 7zz e -so "$MX3" big.bin)
    echo "service ${msvc}s  bsdtar -xOf ${mbsd}s  7zz e -so ${mszz}s   (wall)"
    cmsvc=$(service_cpu mx3_service)
    cmbsd=$(tool_cpu bsdtar -xOf "$MX3" big.bin)
    cmszz=$(tool_cpu 7zz e -so "$MX3" big.bin)
    echo "service ${cmsvc}s  bsdtar -xOf ${cmbsd}s  7zz e -so ${cmszz}s   (CPU: utime + stime, one run)"
    echo "service CPU / wall: $(ratio "$cmsvc" "$msvc")   (about 2 when both cores decode)"
    uptime
}

SOLID2NAME=$(basename "$SOLID2")
solid2_service() { curl -sf -o /dev/null "$URL/api/extract?archive=$SOLID2NAME&file=$SOLID2_ENTRY&action=preview"; }
solid2_list() { curl -sf -o /dev/null "$URL/api/list?file=$SOLID2NAME"; }
# The -mmt=2 solid archive: listing, a first read of its last entry (which
# leaves the resume points), then reads from the points.
solid2_section() {
    uptime
    echo "== the last entry of a solid ${SOLID2_MB} MB -mmt=2 archive ($SOLID2_ENTRY)"
    s2list=$(best_of solid2_list)
    s2first=$(best_of_one solid2_service)
    [ "$(curl -sf "$URL/api/extract?archive=$SOLID2NAME&file=$SOLID2_ENTRY&action=preview" | md5sum)" = \
      "$(7zz e -so "$SOLID2" "$SOLID2_ENTRY" | md5sum)" ] || { echo "the -mmt=2 entry differs from 7zz's"; exit 1; }
    s2again=$(best_of solid2_service)
    s2zz=$(best_of 7zz e -so "$SOLID2" "$SOLID2_ENTRY")
    s2zzlist=$(best_of 7zz l "$SOLID2")
    echo "listing ${s2list}s (7zz l ${s2zzlist}s)  first read ${s2first}s  from the points ${s2again}s  7zz e -so ${s2zz}s   (wall)"
    echo "service memory now: $(($(kb VmRSS) / 1024)) MB (idle $((idle / 1024)) MB; the points are kept within 64 MiB)"
    echo "points on disk: $(find "$WORK/temp/temp_files" -name 'lzma-point-*.tmp' 2>/dev/null | wc -l) files," \
         "$(($(find "$WORK/temp/temp_files" -name 'lzma-point-*.tmp' -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}') / 1048576)) MiB"
    uptime
}
# One timed run (the first read: it must not be repeated to be the first).
best_of_one() { RUNS=1 best_of "$@"; }

LONGNAME=$(basename "$LONG")
long_service() { curl -sf -o /dev/null "$URL/api/extract?archive=$LONGNAME&file=long.bin&action=preview"; }
# The long entry: a first read (one decoder, leaving the points), then reads
# from the points, two workers decoding the stretches between them.
long_section() {
    uptime
    echo "== a $LONG_MB MB entry in one LZMA2 block (-mx=5 -mmt=2)"
    lfirst=$(best_of_one long_service)
    [ "$(curl -sf "$URL/api/extract?archive=$LONGNAME&file=long.bin&action=preview" | md5sum)" = \
      "$(7zz e -so "$LONG" long.bin | md5sum)" ] || { echo "the long entry differs from 7zz's"; exit 1; }
    lagain=$(best_of long_service)
    lzz=$(best_of 7zz e -so "$LONG" long.bin)
    echo "first read ${lfirst}s  from the points ${lagain}s  7zz e -so ${lzz}s   (wall)"
    clagain=$(service_cpu long_service)
    clzz=$(tool_cpu 7zz e -so "$LONG" long.bin)
    echo "from the points ${clagain}s  7zz e -so ${clzz}s   (CPU, one run; about 2x the wall time when both workers decode)"
    uptime
}

if [ -n "$ONLY_LONG" ]; then
    long_section
    echo "long entry, first read / 7zz  : $(ratio "$lfirst" "$lzz") of 7zz's time"
    echo "long entry, from points / 7zz : $(ratio "$lagain" "$lzz") of 7zz's time"
    exit 0
fi

if [ -n "$ONLY_SOLID2" ]; then
    solid2_section
    echo "-mmt=2 last entry, first read / 7zz   : $(ratio "$s2first" "$s2zz") of 7zz's time"
    echo "-mmt=2 last entry, from points / 7zz  : $(ratio "$s2again" "$s2zz") of 7zz's time   (target <= 0.2)"
    exit 0
fi

if [ -n "$ONLY_MX3" ]; then
    mx3_section
    echo "-mx=3 vs 7zz e -so       : $(ratio "$mszz" "$msvc")x   (target >= 1.0)"
    echo "-mx=3 vs bsdtar -xOf     : $(ratio "$mbsd" "$msvc")x   (target >= 1.8)"
    exit 0
fi

size=$(curl -sf "$URL/api/extract?archive=$BIGNAME&file=big.bin&action=preview" | wc -c)
want=$(7zz e -so "$BIG" big.bin | wc -c)
[ "$size" = "$want" ] || { echo "preview gave $size bytes, want $want"; exit 1; }
[ "$(curl -sf "$URL/api/extract?archive=$DEEPNAME&file=$DEEP_ENTRY&action=preview" | md5sum)" = \
  "$(7zz e -so "$DEEP" "$DEEP_ENTRY" | md5sum)" ] || { echo "deep entry differs from 7zz's"; exit 1; }
hwm_stream=$(kb VmHWM)

uptime
echo "== streaming a $((want / 1048576)) MiB LZMA2 entry (best of $RUNS)"
svc=$(best_of stream_service)
hwm_stream=$(kb VmHWM)
bsd=$(best_of bsdtar -xOf "$BIG" big.bin)
szz=$(best_of 7zz e -so "$BIG" big.bin)
mb=$(echo "$want / 1048576" | bc -l)
echo "service ${svc}s ($(echo "scale=1; $mb / $svc" | bc -l) MiB/s)  bsdtar -xOf ${bsd}s  7zz e -so ${szz}s   (wall)"
csvc=$(service_cpu stream_service)
cbsd=$(tool_cpu bsdtar -xOf "$BIG" big.bin)
cszz=$(tool_cpu 7zz e -so "$BIG" big.bin)
echo "service ${csvc}s  bsdtar -xOf ${cbsd}s  7zz e -so ${cszz}s   (CPU, one run; a parallel decoder spends a little more)"
per_gb() { printf '%.1f' "$(echo "$1 * 1000000000 / $want" | bc -l)"; }
echo "service $(per_gb "$csvc")  bsdtar -xOf $(per_gb "$cbsd")  7zz e -so $(per_gb "$cszz")   (CPU seconds per GB of output)"

mx3_section

echo "== the last entry of a solid ${DEEP_MB} MB archive ($DEEP_ENTRY; best of $RUNS)"
dsvc=$(best_of deep_service)
dszz=$(best_of 7zz e -so "$DEEP" "$DEEP_ENTRY")
echo "service ${dsvc}s  7zz e -so ${dszz}s"

solid2_section

long_section

entries=$(curl -s "$URL/api/list?file=list.7z" | grep -o '"name"' | wc -l)
[ "$entries" -ge 10000 ] || { echo "listing gave $entries entries"; exit 1; }
echo "== listing ($entries entries, best of $RUNS, $LIST_REPEAT listings each)"
lsvc=$(best_of repeat "$LIST_REPEAT" curl -s -o /dev/null "$URL/api/list?file=list.7z")
lbsd=$(best_of repeat "$LIST_REPEAT" bsdtar -tf "$LIST")
lszz=$(best_of repeat "$LIST_REPEAT" 7zz l "$LIST")
echo "service ${lsvc}s  bsdtar -tf ${lbsd}s  7zz l ${lszz}s   (wall)"
clsvc=$(service_cpu repeat "$LIST_REPEAT" curl -s -o /dev/null "$URL/api/list?file=list.7z")
clbsd=$(tool_cpu sh -c 'i=0; while [ $i -lt "$1" ]; do bsdtar -tf "$0" >/dev/null; i=$((i + 1)); done' "$LIST" "$LIST_REPEAT")
echo "service ${clsvc}s  bsdtar -tf ${clbsd}s   (CPU)"

echo "== ratios (above 1: the service is faster)"
echo "streaming vs 7zz e -so   : $(ratio "$szz" "$svc")x   (target >= 1.0)"
echo "streaming vs bsdtar -xOf : $(ratio "$bsd" "$svc")x   (target >= 1.6)"
echo "-mx=3 vs 7zz e -so       : $(ratio "$mszz" "$msvc")x   (target >= 1.0)"
echo "-mx=3 vs bsdtar -xOf     : $(ratio "$mbsd" "$msvc")x   (target >= 1.8)"
echo "deep entry, service/7zz  : $(ratio "$dsvc" "$dszz") of 7zz's time   (target <= 0.2)"
echo "-mmt=2 last entry, first read / 7zz  : $(ratio "$s2first" "$s2zz") of 7zz's time"
echo "-mmt=2 last entry, from points / 7zz : $(ratio "$s2again" "$s2zz") of 7zz's time   (target <= 0.2)"
echo "long entry, from points / 7zz     : $(ratio "$lagain" "$lzz") of 7zz's time"
echo "listing vs bsdtar -tf    : $(ratio "$lbsd" "$lsvc")x   (target >= 1.0)"
echo "listing vs 7zz l         : $(ratio "$lszz" "$lsvc")x"
echo "memory while streaming   : $(((hwm_stream - idle) / 1024)) MB above idle ($((idle / 1024)) MB)   (target < 64)"
