#!/bin/sh
# Two measurements of bounded work, side by side in one run:
#  1. Peak memory of the service while it lists a tar.gz of 200,000 entries with
#     1,000-byte names (the reply is sent as it is encoded), and then a ZIP of
#     200,000 entries with 255-byte names, each against the names' total bytes
#     (target: at most 2.5x).
#  2. Time to the first byte of a range preview against its whole time: the
#     reply starts as soon as the first requested byte is in the copy.
#  3. Four clients looping "Range: bytes=0-0" on a ZIP entry of 100 MB of zeros:
#     bytes written to the temporary folder per request (target: under 1 MB),
#     and other users' range previews meanwhile against their idle latency
#     (target: p99 within 2x).
# Builds its inputs under bench/work/ (kept between runs) and a Release binary.
#
#   bench/range_and_listing_bench.sh
#   ENTRIES=20000 LOAD_SECONDS=5 bench/range_and_listing_bench.sh   # quicker
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK=$REPO/bench/work/ranges
ENTRIES=${ENTRIES:-200000}
NAME_BYTES=${NAME_BYTES:-1000}
LOAD_SECONDS=${LOAD_SECONDS:-15}

run_in_private_network "$0" "$@"

build_release

mkdir -p "$WORK/content"
NAMES_TGZ=$WORK/content/names-$ENTRIES.tar.gz
ZIP_NAME_BYTES=${ZIP_NAME_BYTES:-255}
NAMES_ZIP=$WORK/content/names-$ENTRIES-$ZIP_NAME_BYTES.zip
ZEROS_ZIP=$WORK/content/zeros.zip
MEDIA_ZIP=$WORK/content/media.zip

if [ ! -s "$NAMES_TGZ" ]; then
    echo "== making $NAMES_TGZ ($ENTRIES empty files with $NAME_BYTES-byte names)"
    /usr/bin/python3 - "$ENTRIES" "$NAME_BYTES" <<'PY' | gzip -9 > "$NAMES_TGZ.part"
import io, sys, tarfile
entries, name_bytes = int(sys.argv[1]), int(sys.argv[2])
with tarfile.open(fileobj=sys.stdout.buffer, mode="w|", format=tarfile.GNU_FORMAT) as tf:
    for i in range(entries):
        prefix = f"d{i % 500:03d}/f{i:07d}-"
        ti = tarfile.TarInfo(prefix + "x" * (name_bytes - len(prefix)))
        ti.mtime = 1700000000
        tf.addfile(ti, io.BytesIO(b""))
PY
    mv "$NAMES_TGZ.part" "$NAMES_TGZ"
fi

if [ ! -s "$NAMES_ZIP" ]; then
    echo "== making $NAMES_ZIP ($ENTRIES empty files with $ZIP_NAME_BYTES-byte names)"
    /usr/bin/python3 - "$NAMES_ZIP.part" "$ENTRIES" "$ZIP_NAME_BYTES" <<'PY'
import sys, zipfile
path, entries, name_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    for i in range(entries):
        prefix = f"d{i % 500:03d}/f{i:07d}-"
        z.writestr(zipfile.ZipInfo(prefix + "x" * (name_bytes - len(prefix)), (2024, 1, 2, 3, 4, 6)), b"")
PY
    mv "$NAMES_ZIP.part" "$NAMES_ZIP"
fi

if [ ! -s "$ZEROS_ZIP" ] || [ ! -s "$MEDIA_ZIP" ]; then
    echo "== making $ZEROS_ZIP (100 MB of zeros) and $MEDIA_ZIP (8 MB stored)"
    /usr/bin/python3 - "$ZEROS_ZIP" "$MEDIA_ZIP" <<'PY'
import os, random, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("zeros.bin", "w", force_zip64=True) as f:
        for _ in range(100):
            f.write(bytes(1 << 20))
rng = random.Random(3)
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_STORED) as z:
    z.writestr("clip.mp4", rng.randbytes(8 << 20))
PY
fi

start_service "$WORK"
rm -rf "$WORK/temp/temp_files"/*.tmp 2>/dev/null || true

# The peak of the service's resident memory while one listing is answered, in
# a service started afresh for it.
listing_peak() {
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
    start_service "$WORK"
    before=$(awk '/VmRSS/ {print $2}' "/proc/$PID/status")
    t0=$(date +%s.%N)
    bytes=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:8888/api/list?file=$(basename "$1")")
    t1=$(date +%s.%N)
    peak=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")
    names=$(($2 * $3))
    echo "reply: $bytes bytes in $(printf '%.2f' "$(echo "$t1 - $t0" | bc -l)") s"
    echo "service peak RSS: $((peak / 1024)) MiB (before: $((before / 1024)) MiB); names: $((names / 1048576)) MiB"
    echo "peak RSS / names' bytes: $(ratio "$((peak * 1024))" "$names") (target <= 2.50)"
}

echo "== 1a. listing a ZIP of $ENTRIES entries with $ZIP_NAME_BYTES-byte names ($(du -h "$NAMES_ZIP" | cut -f1) on disk)"
listing_peak "$NAMES_ZIP" "$ENTRIES" "$ZIP_NAME_BYTES"
echo "== 1b. a tar.gz: listing $ENTRIES entries with $NAME_BYTES-byte names ($(du -h "$NAMES_TGZ" | cut -f1) on disk)"
listing_peak "$NAMES_TGZ" "$ENTRIES" "$NAME_BYTES"

echo "== 2. first byte of a range preview that reaches the end of 100 MB (sent as it is copied)"
for range in "bytes=0-" "bytes=52428800-"; do
    curl -s -o /dev/null -H "Range: $range" -w "$range: first byte %{time_starttransfer} s, whole reply %{time_total} s (%{size_download} bytes)\n" \
        "http://127.0.0.1:8888/api/extract?archive=zeros.zip&file=zeros.bin&action=preview"
done

echo "== 3. range previews while 4 clients loop bytes=0-0 on 100 MB of zeros ($LOAD_SECONDS s)"
/usr/bin/python3 - "$PID" "$WORK/service.stderr" "$LOAD_SECONDS" <<'PY'
import http.client, random, re, sys, threading, time

pid, log_path, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
ZEROS = "/api/extract?archive=zeros.zip&file=zeros.bin&action=preview"
MEDIA = "/api/extract?archive=media.zip&file=clip.mp4&action=preview"

def get(conn, path, rng):
    conn.request("GET", path, headers={"Range": rng})
    r = conn.getresponse()
    r.read()
    return r.status

def previews(n, out):
    conn = http.client.HTTPConnection("127.0.0.1", 8888, timeout=60)
    rnd = random.Random(5)
    for _ in range(n):
        start = rnd.randrange(0, (8 << 20) - 65536)
        t = time.perf_counter()
        assert get(conn, MEDIA, f"bytes={start}-{start + 65535}") == 206
        out.append(time.perf_counter() - t)

def p(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))] * 1000

def io_write_bytes():
    for line in open(f"/proc/{pid}/io"):
        if line.startswith("write_bytes:"):
            return int(line.split()[1])

def copies_logged():
    sizes = [int(m) for m in re.findall(r"preview-range-\d+\.tmp \(大小: (\d+) bytes\)", open(log_path, errors="replace").read())]
    return len(sizes), sum(sizes)

idle = []
previews(50, [])  # warm-up
previews(300, idle)

stop = time.time() + seconds
counts = [0] * 4

def loop(i):
    conn = http.client.HTTPConnection("127.0.0.1", 8888, timeout=60)
    while time.time() < stop:
        assert get(conn, ZEROS, "bytes=0-0") == 206
        counts[i] += 1

loopers = [threading.Thread(target=loop, args=(i,)) for i in range(4)]
for t in loopers:
    t.start()
# The first seconds with the loop alone: what each bytes=0-0 request writes.
time.sleep(0.5)
n0, bytes0 = copies_logged()
w0, c0 = io_write_bytes(), sum(counts)
time.sleep(min(3.0, seconds / 3))
n1, bytes1 = copies_logged()
w1, c1 = io_write_bytes(), sum(counts)
# Then other users' previews meanwhile.
loaded = []
while time.time() < stop - 0.5:
    previews(20, loaded)
for t in loopers:
    t.join()
requests = sum(counts)

print(f"bytes=0-0 requests: {requests} in {seconds:.0f} s ({requests / seconds:.0f}/s)")
print(f"written to the temporary folder per bytes=0-0 request: {(bytes1 - bytes0) / max(1, n1 - n0):.0f} bytes "
      f"(the copies' logged sizes over {n1 - n0} copies; target < 1048576)")
print(f"service's block-device writes per bytes=0-0 request: {(w1 - w0) / max(1, c1 - c0):.0f} bytes (its log included)")
print(f"other previews (64 KiB ranges of an 8 MB entry), idle:   p50 {p(idle, .5):.2f} ms, p99 {p(idle, .99):.2f} ms ({len(idle)})")
print(f"other previews under the bytes=0-0 load:            p50 {p(loaded, .5):.2f} ms, p99 {p(loaded, .99):.2f} ms ({len(loaded)})")
print(f"p99 under load / idle p99: {p(loaded, .99) / p(idle, .99):.2f} (target <= 2.00)")
PY
