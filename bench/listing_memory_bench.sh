#!/bin/sh
# What a hostile archive can cost the service, side by side with the reference
# tools and with the service at rest:
#  1. A 7z of ENTRIES (1,000,000) empty entries with a packed header (under
#     200 KB on disk): the service's peak memory above idle and the time of one
#     listing, then of four at once; `7zz l` and `bsdtar -tf` on the same file.
#  2. A RAR 4 set of VOLUMES (1,000) volumes, all but the last hard links of one
#     158-byte volume: the service's open descriptors, sampled every 50 ms,
#     while CLIENTS (80) clients list it in a loop for LOAD_SECONDS, and while
#     one client previews its last entry (unar takes every volume).
# Builds its inputs under bench/work/listing-memory/ (kept between runs) and a
# Release binary. 127.0.0.1 only.
#
#   bench/listing_memory_bench.sh
#   ENTRIES=200000 VOLUMES=300 CLIENTS=20 LOAD_SECONDS=5 bench/listing_memory_bench.sh   # quicker
#   ONLY_RAR=1 bench/listing_memory_bench.sh   # the RAR set alone
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK=$REPO/bench/work/listing-memory
ENTRIES=${ENTRIES:-1000000}
VOLUMES=${VOLUMES:-1000}
CLIENTS=${CLIENTS:-80}
LOAD_SECONDS=${LOAD_SECONDS:-15}
ONLY_RAR=${ONLY_RAR:-}

run_in_private_network "$0" "$@"

build_release

mkdir -p "$WORK/content/set"
SEVENZ=$WORK/content/empty-$ENTRIES.7z
if [ ! -s "$SEVENZ" ]; then
    echo "== making $SEVENZ ($ENTRIES empty entries, the header packed with LZMA)"
    /usr/bin/python3 - "$REPO/tests/e2e" "$ENTRIES" "$SEVENZ.part" <<'PY'
import lzma, struct, sys
sys.path.insert(0, sys.argv[1])
from sevenz_writer import archive, bits, coder, num, streams_info
entries, out = int(sys.argv[2]), sys.argv[3]
names = b"\x00" + b"".join(f"{i:07d}".encode("utf-16-le") + b"\x00\x00" for i in range(entries))
empty = bits([True] * entries)
header = (b"\x01\x05" + num(entries) + b"\x0e" + num(len(empty)) + empty + b"\x11" + num(len(names)) + names
          + b"\x00\x00")
props = bytes([(2 * 5 + 0) * 9 + 3]) + struct.pack("<I", 1 << 24)  # lc 3, lp 0, pb 2, 16 MiB
packed = lzma.compress(header, format=lzma.FORMAT_RAW,
                       filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 24, "lc": 3, "lp": 0, "pb": 2}])
encoded = b"\x17" + streams_info([len(packed)], [b"\x01" + coder(b"\x03\x01\x01", props)], [[len(header)]])
with open(out, "wb") as f:
    f.write(archive(encoded, packed))
PY
    mv "$SEVENZ.part" "$SEVENZ"
fi

# RAR 4 volumes: marker, main header (a volume, new numbering), one stored
# entry, and an end block that says whether another volume follows.
SET=$WORK/content/set
if [ ! -s "$SET/vol.part$(printf %04d "$VOLUMES").rar" ]; then
    echo "== making a set of $VOLUMES volumes in $SET"
    rm -f "$SET"/*.rar
    /usr/bin/python3 - "$SET" "$VOLUMES" <<'PY'
import os, struct, sys, zlib
folder, volumes = sys.argv[1], int(sys.argv[2])
def block(kind, flags, body=b"", data=b""):
    head = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head + data
def volume(name, data, more):
    dos_time = (43 << 25) | (11 << 21) | (14 << 16) | (22 << 11) | (13 << 5) | 10
    entry = struct.pack("<IIBIIBBHI", len(data), len(data), 3, zlib.crc32(data), dos_time, 29, 0x30, len(name),
                        0o100644) + name
    return (b"Rar!\x1a\x07\x00" + block(0x73, 0x0001 | 0x0010, bytes(6)) + block(0x74, 0x8000, entry, data)
            + block(0x7B, 0x4000 | (0x0001 if more else 0)))
one = volume(b"a.txt", b"x" * 94, True)
first = os.path.join(folder, "vol.part0001.rar")
with open(first, "wb") as f:
    f.write(one)
for i in range(2, volumes):
    os.link(first, os.path.join(folder, f"vol.part{i:04d}.rar"))
with open(os.path.join(folder, f"vol.part{volumes:04d}.rar"), "wb") as f:
    f.write(volume(b"last.txt", b"the last volume\n", False))
PY
fi

start_service "$WORK"
URL=http://127.0.0.1:8888

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$PID/status"; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$PID/status"; }
fds() { ls "/proc/$PID/fd" | wc -l; }
mib() { printf '%.1f' "$(echo "$1 / 1024" | bc -l)"; }
# The highest RSS of the service (KiB) while a command runs, sampled every 20 ms.
peak_rss_during() {
    "$@" &
    job=$!
    peak=0
    while kill -0 $job 2>/dev/null; do
        r=$(rss_kib)
        [ "$r" -gt "$peak" ] && peak=$r
        sleep 0.02
    done
    wait $job
    echo "$peak"
}
list_7z() { curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "$URL/api/list?file=$(basename "$SEVENZ")" >>"$WORK/codes"; }
four_7z() { for i in 1 2 3 4; do list_7z & done; wait; }

if [ -z "$ONLY_RAR" ]; then
echo "== 1. listing $ENTRIES empty 7z entries ($(du -k "$SEVENZ" | cut -f1) KiB on disk)"
: >"$WORK/codes"
idle=$(rss_kib)
t0=$(date +%s.%N)
one=$(peak_rss_during list_7z)
t1=$(date +%s.%N)
t_one=$(echo "$t1 - $t0" | bc -l)
t0=$(date +%s.%N)
four=$(peak_rss_during four_7z)
t1=$(date +%s.%N)
t_four=$(echo "$t1 - $t0" | bc -l)
echo "replies: $(sort "$WORK/codes" | uniq -c | tr '\n' ';')"
names=$((ENTRIES * 7))
echo "service idle RSS: $(mib "$idle") MiB; names: $(mib $((names / 1024))) MiB (UTF-8)"
echo "one listing:   peak above idle $(mib $((one - idle))) MiB, $(printf '%.2f' "$t_one") s; above idle / names: $(ratio "$(((one - idle) * 1024))" "$names")"
echo "four at once:  peak above idle $(mib $((four - idle))) MiB, $(printf '%.2f' "$t_four") s"
for tool in "7zz l" "bsdtar -tf"; do
    # shellcheck disable=SC2086
    /usr/bin/time -f '%e %M' -o "$WORK/time" $tool "$SEVENZ" >/dev/null 2>&1 || true
    read -r secs kib <"$WORK/time"
    echo "$tool: $(printf '%.2f' "$secs") s, peak RSS $(mib "$kib") MiB; service's time / its: $(ratio "$t_one" "$secs")"
done
fi

echo "== 2. descriptors while $CLIENTS clients list a set of $VOLUMES RAR volumes for $LOAD_SECONDS s"
idle_fds=$(fds)
first=$(curl -s -w ' %{http_code}' "$URL/api/list?file=set/vol.part0001.rar" | tail -c 200)
echo "one listing ends: ...$first"
: >"$WORK/codes"
stop=$(($(date +%s) + LOAD_SECONDS))
i=0
clients=""
while [ $i -lt "$CLIENTS" ]; do
    (while [ "$(date +%s)" -lt $stop ]; do
        curl -s -o /dev/null -m 30 -w '%{http_code}\n' "$URL/api/list?file=set/vol.part0001.rar" >>"$WORK/codes"
    done) &
    clients="$clients $!"
    i=$((i + 1))
done
# Sampled until the last client ends (the service runs in the background too,
# so the clients are waited for by their ids).
most=0
while :; do
    n=$(fds)
    [ "$n" -gt "$most" ] && most=$n
    alive=""
    for c in $clients; do kill -0 "$c" 2>/dev/null && alive=1 && break; done
    [ -n "$alive" ] || break
    sleep 0.05
done
# shellcheck disable=SC2086
wait $clients
echo "descriptors: idle $idle_fds, most during the load $most; replies: $(sort "$WORK/codes" | uniq -c | tr '\n' ';')"
grep -c "Too many open files" service.stdout service.stderr 2>/dev/null | tr '\n' ' ' || true
echo

echo "== 3. descriptors while unar previews the set's last entry (every volume handed over)"
(curl -s -o "$WORK/preview" -w '%{http_code}\n' "$URL/api/extract?archive=set/vol.part0001.rar&file=last.txt&action=preview" >"$WORK/codes") &
job=$!
most=0
while kill -0 $job 2>/dev/null; do
    n=$(fds)
    [ "$n" -gt "$most" ] && most=$n
    sleep 0.01
done
wait $job
echo "preview: $(cat "$WORK/codes") $(head -c 40 "$WORK/preview"); descriptors: idle $idle_fds, most during the preview $most, after $(fds)"
