#!/bin/sh
# The listing of a ZIP of ENTRIES (100,000) entries sent plain and gzipped
# (curl with and without --compressed): bytes on the wire and the best wall
# time of RUNS; then the plain listing compressed by the codings a listing
# could use (bench/listing_compression.cpp: ISA-L gzip levels 1-3, zlib,
# Brotli), with `gzip -6` of the same file as the reference tool.
# Builds its inputs under bench/work/listing-compression/ and a Release binary.
# 127.0.0.1 only.
#
#   bench/listing_compression_bench.sh
#   ENTRIES=20000 bench/listing_compression_bench.sh   # quicker
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK=$REPO/bench/work/listing-compression
ENTRIES=${ENTRIES:-100000}

run_in_private_network "$0" "$@"

build_release
mkdir -p "$WORK/content"
echo "== building bench/listing_compression.cpp"
g++ -O2 -std=c++20 -o "$WORK/listing_compression" "$REPO/bench/listing_compression.cpp" -lisal -lbrotlienc -lz

ZIP=$WORK/content/big-$ENTRIES.zip
if [ ! -s "$ZIP" ]; then
    echo "== making $ZIP"
    /usr/bin/python3 - "$ZIP.part" "$ENTRIES" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(int(sys.argv[2])):
        z.writestr('dir%03d/sub%d/file%06d.txt' % (i % 1000, i % 10, i), b'')
PY
    mv "$ZIP.part" "$ZIP"
fi

start_service "$WORK"
URL="http://127.0.0.1:8888/api/list?file=$(basename "$ZIP")"
plain_bytes=$(curl -sf -o "$WORK/listing.json" -w '%{size_download}' "$URL")
gzip_bytes=$(curl -sf -H 'Accept-Encoding: gzip' -o "$WORK/listing.json.gz" -w '%{size_download}' "$URL")
gunzip -c "$WORK/listing.json.gz" | cmp -s - "$WORK/listing.json" || { echo "gzip reply differs from the plain one" >&2; exit 1; }
t_plain=$(best_of curl -sf -o /dev/null "$URL")
t_gzip=$(best_of curl -sf -H 'Accept-Encoding: gzip' -o /dev/null "$URL")
echo
echo "/api/list of $ENTRIES entries over loopback (best of ${RUNS:-3}):"
printf '  %-10s %10s bytes  %s s\n' plain "$plain_bytes" "$t_plain" gzip "$gzip_bytes" "$t_gzip"
echo "  wire bytes, plain / gzip: $(ratio "$plain_bytes" "$gzip_bytes")x; time gzip / plain: $(ratio "$t_gzip" "$t_plain")"
echo
echo "the plain listing compressed in this process (CPU time, best of 3):"
"$WORK/listing_compression" "$WORK/listing.json"
t_ref=$(best_of sh -c "gzip -6 -c '$WORK/listing.json' >/dev/null")
echo "reference: gzip -6 (the tool) $(gzip -6 -c "$WORK/listing.json" | wc -c) bytes, $t_ref s wall"
