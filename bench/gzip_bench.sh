#!/bin/sh
# Times listing and previewing tar.gz archives through the service against
# bsdtar and GNU tar, and prints the ratios. Builds its own inputs under
# bench/work/ (kept between runs) and a Release binary in build-release/.
#
# Also: list the 20,000-file archive, then preview its last entry, which starts
# at the resume point the listing left; side by side with bsdtar and with the
# service as it was before resume points (BASE_REF, built under bench/work/),
# listing times of both, and the index's size from the service's log.
#
# First, ranges of a plain .gz, whose size is known only once it has been read
# to its end: time and bytes written to the temporary folder (the copies' sizes
# from the service's log) for "bytes=-100" and "bytes=0-99", the first and the
# second time, beside `gzip -dc | tail -c 100` and `gzip -dc | head -c 100`.
#
#   bench/gzip_bench.sh            # 20,000 files of ~50 KB (1 GB), a 500 MB entry
#   FILES=2000 ENTRY_MB=50 bench/gzip_bench.sh   # a quicker, smaller run
#   PART=ranges GZ_MB=2048 bench/gzip_bench.sh   # the ranges of a 2 GiB .gz only
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK=$REPO/bench/work
FILES=${FILES:-20000}
FILE_KB=${FILE_KB:-50}
ENTRY_MB=${ENTRY_MB:-500}
RUNS=${RUNS:-3}

PART=${PART:-all}
GZ_MB=${GZ_MB:-2048}

run_in_private_network "$0" "$@"

build_release

# Ranges of a plain .gz of GZ_MB MiB, in a service of their own.
gz_ranges() {
    mkdir -p "$WORK/gz/content"
    GZ=$WORK/gz/content/big-${GZ_MB}m.bin.gz
    if [ ! -s "$GZ" ]; then
        echo "== making $GZ ($GZ_MB MiB of log-like text)"
        /usr/bin/python3 - "$GZ_MB" <<'PY' | gzip -6 > "$GZ.part"
import random, sys
mb = int(sys.argv[1])
rng = random.Random(4)
# Words and numbers from a small vocabulary, in slices of a pool: compresses
# about as logs do, yet no two mebibytes are alike.
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(4000)]
words += [str(rng.randrange(10**9)) for _ in range(4000)]
pool = " ".join(rng.choice(words) for _ in range(2000000)).encode()
out = sys.stdout.buffer
for _ in range(mb):
    start = rng.randrange(0, len(pool) - (1 << 20))
    out.write(pool[start:start + (1 << 20)])
PY
        mv "$GZ.part" "$GZ"
    fi
    rm -rf "$WORK/gz/temp"
    start_service "$WORK/gz"
    GZ_REL=$(basename "$GZ")
    GZ_URL="http://127.0.0.1:8888/api/extract?archive=$GZ_REL&file=big.bin&action=preview"
    size=$(gzip -dc "$GZ" | wc -c)

    # One request: wall time, first byte, status and Content-Range, and the
    # bytes its copies wrote to the temporary folder (logged as each copy ends).
    ask() {
        before=$(grep -a -c "(大小: " "$WORK/gz/service.stderr" || true)
        out=$(curl -s -o /dev/null -D "$WORK/gz/headers" -H "Range: $1" -w '%{time_total} %{time_starttransfer}' "$GZ_URL")
        range=$(tr -d '\r' < "$WORK/gz/headers" | sed -n 's/^Content-Range: //p')
        i=0
        while [ "$(grep -a -c "(大小: " "$WORK/gz/service.stderr" || true)" -le "$before" ] && [ $i -lt 50 ]; do
            i=$((i + 1)); sleep 0.02
        done
        written=$(grep -a "(大小: " "$WORK/gz/service.stderr" | tail -n +$((before + 1)) |
            sed -n 's/.*(大小: \([0-9]*\) bytes).*/\1/p' | awk '{s += $1} END {print s + 0}')
        echo "$out $written $range"
    }
    echo "== ranges of $GZ_REL ($(du -m "$GZ" | cut -f1) MB compressed, $size bytes decoded)"
    tail1=$(ask "bytes=-100")
    case "$tail1" in *"bytes $((size - 100))-$((size - 1))/$size") ;; *) echo "bytes=-100 gave: $tail1"; exit 1 ;; esac
    head2=$(ask "bytes=0-99")
    tail2=$(ask "bytes=-100")
    kill "$PID"; wait "$PID" 2>/dev/null || true
    # A service that has not seen the file yet, for the first "bytes=0-99".
    start_service "$WORK/gz"
    head1=$(ask "bytes=0-99")
    kill "$PID"; wait "$PID" 2>/dev/null || true
    t_tail=$(RUNS=1 best_of sh -c "gzip -dc '$GZ' | tail -c 100")
    t_head=$(RUNS=1 best_of sh -c "gzip -dc '$GZ' | head -c 100")
    printf '%-26s %10s %12s %16s  %s\n' "request" "time (s)" "first byte" "temp written" "Content-Range"
    for row in "bytes=-100, first time|$tail1" "bytes=-100, second time|$tail2" \
               "bytes=0-99, first time|$head1" "bytes=0-99, second time|$head2"; do
        echo "$row" | awk -F'|' '{split($2, v, " "); printf "%-26s %10.3f %12.3f %16d  %s %s\n", $1, v[1], v[2], v[3], v[4], v[5]}'
    done
    printf '%-26s %10s\n' "gzip -dc | tail -c 100" "$t_tail"
    printf '%-26s %10s\n' "gzip -dc | head -c 100" "$t_head"
    echo "$tail1 $tail2 $head1 $head2 $t_tail $t_head" | awk '{
        printf "ratios: -100 first/tail %.2f, -100 second/tail %.4f, 0-99 first/tail %.2f, 0-99 second/head %.2f\n", $1 / $21, $6 / $21, $11 / $21, $16 / $22
    }'
}

if [ "$PART" = ranges ] || [ "$PART" = all ]; then gz_ranges; fi
[ "$PART" != ranges ] || exit 0

# The service before resume points: the parent of the commit that brought them.
BASE_REF=${BASE_REF:-$(git -C "$REPO" log --format=%H --diff-filter=A -- src/archive/gzip/gzip_index.cpp | tail -1)^}
BASE_SHA=$(git -C "$REPO" rev-parse --short "$BASE_REF")
BASE_BIN=$WORK/base-$BASE_SHA/build/cratelens
if [ ! -x "$BASE_BIN" ]; then
    echo "== building the service at $BASE_SHA (before resume points)"
    rm -rf "$WORK/base-$BASE_SHA"
    mkdir -p "$WORK/base-$BASE_SHA/src"
    git -C "$REPO" archive "$BASE_REF" | tar -x -C "$WORK/base-$BASE_SHA/src"
    cmake -S "$WORK/base-$BASE_SHA/src" -B "$WORK/base-$BASE_SHA/build" -DCMAKE_BUILD_TYPE=Release -DCRATELENS_TESTS=OFF >/dev/null
    cmake --build "$WORK/base-$BASE_SHA/build" -j2 --target cratelens >/dev/null
fi

mkdir -p "$WORK/content"
LIST_TGZ=$WORK/content/many-$FILES-${FILE_KB}k.tar.gz
ENTRY_TGZ=$WORK/content/entry-${ENTRY_MB}m.tar.gz

if [ ! -s "$LIST_TGZ" ]; then
    echo "== making $LIST_TGZ ($FILES files of about $FILE_KB KB)"
    /usr/bin/python3 "$REPO/bench/make_text_tar.py" "$FILES" "$FILE_KB" | gzip -6 > "$LIST_TGZ.part"
    mv "$LIST_TGZ.part" "$LIST_TGZ"
fi

if [ ! -s "$ENTRY_TGZ" ]; then
    echo "== making $ENTRY_TGZ (one $ENTRY_MB MB entry)"
    /usr/bin/python3 - "$ENTRY_MB" <<'PY' | gzip -6 > "$ENTRY_TGZ.part"
import random, sys, tarfile
mb = int(sys.argv[1])
rng = random.Random(2)
# A large log-like file: text from a small vocabulary, with numbers mixed in.
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(4000)]
words += [str(rng.randrange(10**9)) for _ in range(4000)]
pool = " ".join(rng.choice(words) for _ in range(2000000)).encode()
class Src:
    def __init__(self, n): self.left = n
    def read(self, n=-1):
        n = min(self.left, 1 << 20 if n < 0 else n)
        self.left -= n
        start = rng.randrange(0, len(pool) - n)
        return pool[start:start + n]
with tarfile.open(fileobj=sys.stdout.buffer, mode="w|", format=tarfile.GNU_FORMAT) as tf:
    ti = tarfile.TarInfo("media/big.bin")
    ti.size = mb * 1024 * 1024
    tf.addfile(ti, Src(ti.size))
PY
    mv "$ENTRY_TGZ.part" "$ENTRY_TGZ"
fi

start_service "$WORK"

# CPU seconds (user + system) used so far by the service.
service_cpu() {
    awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$PID/stat"
}

# Best wall time of RUNS runs of a command, in seconds, and the CPU seconds of
# that run: the service's own when the command is a request to it, the
# command's otherwise (the machine may be shared, so CPU time is the steadier figure).
best() {
    b=""
    for _ in $(seq "$RUNS"); do
        c0=$(service_cpu)
        s=$(date +%s.%N)
        cpu=$( { /usr/bin/time -f "%U %S" sh -c "$1" >/dev/null; } 2>&1 | tail -1 | awk '{print $1 + $2}')
        e=$(date +%s.%N)
        case "$1" in curl*) cpu=$(echo "$c0 $(service_cpu)" | awk '{print $2 - $1}') ;; esac
        b=$(echo "$s $e $cpu ${b:-999999 0}" | awk '{t = $2 - $1; if (t < $4) print t, $3; else print $4, $5}')
    done
    echo "$b"
}

LIST_REL=$(basename "$LIST_TGZ")
ENTRY_REL=$(basename "$ENTRY_TGZ")
n=$(curl -s "http://127.0.0.1:8888/api/list?file=$LIST_REL" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["files"]))')
[ "$n" = "$FILES" ] || { echo "listing gave $n entries, expected $FILES"; exit 1; }
got=$(curl -s "http://127.0.0.1:8888/api/extract?archive=$ENTRY_REL&file=media/big.bin&action=preview" | wc -c)
[ "$got" = $((ENTRY_MB * 1024 * 1024)) ] || { echo "preview gave $got bytes"; exit 1; }

echo "== listing $LIST_REL ($(du -m "$LIST_TGZ" | cut -f1) MB compressed), best of $RUNS"
t_list=$(best "curl -sf -o /dev/null 'http://127.0.0.1:8888/api/list?file=$LIST_REL'")
t_bsd=$(best "bsdtar -tzf '$LIST_TGZ'")
t_gnu=$(best "tar -tzf '$LIST_TGZ'")
echo "== previewing a $ENTRY_MB MB entry, best of $RUNS"
p_ours=$(best "curl -sf -o /dev/null 'http://127.0.0.1:8888/api/extract?archive=$ENTRY_REL&file=media/big.bin&action=preview'")
p_bsd=$(best "bsdtar -xOzf '$ENTRY_TGZ' media/big.bin")
p_gnu=$(best "tar -xzOf '$ENTRY_TGZ' media/big.bin")

echo "$t_list $t_bsd $t_gnu $p_ours $p_bsd $p_gnu $ENTRY_MB" | awk '{
    printf "list    wall: ours %.3fs  bsdtar %.3fs  tar %.3fs   cpu: ours %.2fs  bsdtar %.2fs  tar %.2fs\n", $1, $3, $5, $2, $4, $6
    printf "list    time ratio ours/bsdtar %.2f (target <= 0.50), ours/tar %.2f   cpu ratio ours/bsdtar %.2f\n", $1 / $3, $1 / $5, $2 / $4
    printf "preview wall: ours %.3fs (%.0f MB/s)  bsdtar %.3fs (%.0f MB/s)  tar %.3fs (%.0f MB/s)\n", $7, $13 / $7, $9, $13 / $9, $11, $13 / $11
    printf "preview throughput ratio ours/bsdtar %.2f (target >= 2.00), ours/tar %.2f   cpu ratio bsdtar/ours %.2f\n", $9 / $7, $11 / $7, $10 / $8
}'

# The last entry of the 20,000-file archive, previewed right after a listing.
i=$((FILES - 1))
LAST="dir$(printf %02d $((i % 100)))/sub$((i % 7))/file$(printf %05d $i).txt"
LAST_URL="http://127.0.0.1:8888/api/extract?archive=$LIST_REL&file=$LAST&action=preview"
curl -sf -o "$WORK/last.ours" "$LAST_URL"
index_bytes=$(grep -a "$LIST_REL" "$WORK/service.stderr" | tail -1 | sed -n 's/.* \([0-9]*\) 字节)$/\1/p')
echo "== previewing the last entry ($LAST) after a listing, best of $RUNS"
l_ours=$(best "curl -sf -o /dev/null '$LAST_URL'")
l_bsd=$(best "bsdtar -xOzf '$LIST_TGZ' '$LAST'")

# The same with the service as it was: listing, then the preview from the start.
kill "$PID"; wait "$PID" 2>/dev/null || true
BIN=$BASE_BIN
start_service "$WORK"
curl -sf -o /dev/null "http://127.0.0.1:8888/api/list?file=$LIST_REL"
curl -sf -o "$WORK/last.base" "$LAST_URL"
cmp -s "$WORK/last.ours" "$WORK/last.base" || { echo "the last entry differs between the two services"; exit 1; }
t_base=$(best "curl -sf -o /dev/null 'http://127.0.0.1:8888/api/list?file=$LIST_REL'")
l_base=$(best "curl -sf -o /dev/null '$LAST_URL'")

echo "$t_list $t_base $l_ours $l_bsd $l_base ${index_bytes:-0}" | awk '{
    printf "list    wall: ours %.3fs  before %.3fs   cpu: ours %.2fs  before %.2fs   ratio ours/before wall %.2f cpu %.2f (target <= 1.10)\n", $1, $3, $2, $4, $1 / $3, $2 / $4
    printf "last    wall: ours %.4fs  bsdtar %.3fs  before %.3fs   ratio ours/bsdtar %.3f (target <= 0.05), ours/before %.3f (target <= 0.05)\n", $5, $7, $9, $5 / $7, $5 / $9
    printf "last    cpu: ours %.3fs  bsdtar %.2fs  before %.2fs\n", $6, $8, $10
    printf "index   %.2f MiB (target < 8)\n", $11 / 1048576
}'
