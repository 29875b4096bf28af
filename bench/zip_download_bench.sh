#!/bin/sh
# Times a folder downloaded as one ZIP (/api/zip), read from a tar.gz, against
# `zip -r -1 -q` of the same tree already on disk, and prints the ratio and the
# service's memory above idle while it streams.
#
# The tree: SIZE MB in files of FILE_KB KB, most of them log-like text (deflated),
# one in ten random bytes named .jpg (stored). Built under bench/work/zip-download/
# (kept between runs), with a Release binary in build-release/.
#
#   bench/zip_download_bench.sh             # 200 MB (4,000 files of 50 KB)
#   SIZE=1000 bench/zip_download_bench.sh   # 1 GB (20,000 files)
#   INPUTS_ONLY=1 SIZE=1000 bench/zip_download_bench.sh   # builds the inputs and stops
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK=$REPO/bench/work/zip-download
SIZE=${SIZE:-200}
FILE_KB=${FILE_KB:-50}
RUNS=${RUNS:-3}
FILES=$((SIZE * 1024 / FILE_KB))

run_in_private_network "$0" "$@"

build_release

TREE=$WORK/tree-$SIZE-$FILE_KB
TGZ=$WORK/content/tree-$SIZE-$FILE_KB.tar.gz
if [ ! -s "$TGZ" ]; then
    echo "== making $FILES files of $FILE_KB KB and their tar.gz"
    rm -rf "$TREE"
    mkdir -p "$TREE" "$WORK/content"
    /usr/bin/python3 - "$TREE" "$FILES" "$FILE_KB" <<'PY'
import os, random, sys
root, files, kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(5)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(4000)]
words += [str(rng.randrange(10**9)) for _ in range(4000)]
pool = " ".join(rng.choice(words) for _ in range(400000)).encode()
size = kb * 1024
for i in range(files):
    d = os.path.join(root, "d%03d" % (i // 200))
    os.makedirs(d, exist_ok=True)
    if i % 10 == 9:
        with open(os.path.join(d, "p%05d.jpg" % i), "wb") as f:
            f.write(rng.randbytes(size))
    else:
        start = rng.randrange(0, len(pool) - size)
        with open(os.path.join(d, "f%05d.log" % i), "wb") as f:
            f.write(pool[start:start + size])
PY
    (cd "$(dirname "$TREE")" && tar -czf "$TGZ.part" "$(basename "$TREE")")
    mv "$TGZ.part" "$TGZ"
fi

[ -z "${INPUTS_ONLY:-}" ] || exit 0
start_service "$WORK"
kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$PID/status"; }
idle=$(kb VmRSS)

URL="http://127.0.0.1:8888/api/zip?archive=$(basename "$TGZ")&path=$(basename "$TREE")"
service_zip() { curl -sf -o /dev/null "$URL"; }
zip_reference() { (cd "$(dirname "$TREE")" && zip -r -1 -q - "$(basename "$TREE")"); }

# The ZIP is whole and holds every file.
curl -sf -o "$WORK/check.zip" "$URL"
unzip -tqq "$WORK/check.zip" >/dev/null || { echo "the service's ZIP does not test clean"; exit 1; }
got=$(unzip -Z1 "$WORK/check.zip" | grep -vc '/$')
[ "$got" = "$FILES" ] || { echo "the ZIP holds $got files, want $FILES"; exit 1; }
svc_bytes=$(wc -c < "$WORK/check.zip")
ref_bytes=$(zip_reference | wc -c)
rm -f "$WORK/check.zip"

uptime
echo "== folder as ZIP: $FILES files, $SIZE MB (best of $RUNS)"
svc=$(best_of service_zip)
hwm=$(kb VmHWM)
ref=$(best_of zip_reference)
echo "service /api/zip from tar.gz : ${svc}s   ($((svc_bytes / 1048576)) MB sent)"
echo "zip -r -1 -q of the tree     : ${ref}s   ($((ref_bytes / 1048576)) MB)"
echo "ratio (zip / service)        : $(ratio "$ref" "$svc")x   (target >= 1.5)"
echo "memory while streaming       : $(((hwm - idle) / 1024)) MB above idle ($((idle / 1024)) MB)   (target < 64)"
