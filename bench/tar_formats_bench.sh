#!/bin/sh
# Times listing tar archives packed with each compressor (gzip among them, for
# the listing that reads the stream to its end) through the service
# against bsdtar and the compressor piped into GNU tar; the last entry of a
# multi-block .tar.xz and a multi-frame .tar.zst read after their listing
# and a .tar.bz2 (from the block or frame that holds it) against `tar -xOf`
# and `bsdtar -xOf` of that entry; the .tar.bz2 listing also against
# `lbzip2 -dc -n2 | tar -t` (when lbzip2, a Debian package, is installed); and ranges at the end of a large stored entry (in a ZIP and
# in a plain .tar) against nginx serving the same bytes of a plain file;
# prints the ratios. Builds its own inputs
# under bench/work/tar-formats/ (kept between runs) and a Release binary in
# build-release/.
#
#   bench/tar_formats_bench.sh                       # 2,000 files of ~20 KB, a 100 MB entry
#   FILES=20000 FILE_KB=50 ENTRY_MB=500 bench/tar_formats_bench.sh   # the full-size inputs
#   ONLY="tar.bz2 xz-T2.tar.xz" bench/tar_formats_bench.sh   # some archives, without the stored entry
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK=$REPO/bench/work/tar-formats
FILES=${FILES:-2000}
FILE_KB=${FILE_KB:-20}
ENTRY_MB=${ENTRY_MB:-100}
RUNS=${RUNS:-3}

run_in_private_network "$0" "$@"
build_release
mkdir -p "$WORK/content" "$WORK/plain"

TAR=$WORK/content/many-$FILES-${FILE_KB}k.tar
if [ ! -s "$TAR" ]; then
    echo "== making $TAR ($FILES files of about $FILE_KB KB)"
    /usr/bin/python3 "$REPO/bench/make_text_tar.py" "$FILES" "$FILE_KB" > "$TAR.part"
    mv "$TAR.part" "$TAR"
fi
base=${TAR%.tar}
# Zstandard frames of 4 MiB of the tar each, one after another (as pzstd and
# the seekable format write many frames).
zstd_frames() { split -b 4M --filter='zstd -q -3 -c' -; }
# name|how it is made|bsdtar's listing|the compressor piped into tar
VARIANTS="tar|cat|bsdtar -tf|cat
tar.gz|gzip -6|bsdtar -tzf|gzip -dc
xz-T2.tar.xz|xz -6 -T2|bsdtar -tJf|xz -dc -T2
xz-T1.tar.xz|xz -6 -T1|bsdtar -tJf|xz -dc
tar.bz2|bzip2 -9|bsdtar -tjf|bzip2 -dc
zstd19.tar.zst|zstd -q -19 -T2|bsdtar --zstd -tf|zstd -dc
rsyncable.tar.zst|zstd -q -T2 --rsyncable|bsdtar --zstd -tf|zstd -dc
frames.tar.zst|zstd_frames|bsdtar --zstd -tf|zstd -dc"
# Only the archives named in ONLY (their endings above), when it is set.
chosen() { [ -z "${ONLY:-}" ] || case " $ONLY " in *" $1 "*) true ;; *) false ;; esac; }
VARIANTS=$(echo "$VARIANTS" | while IFS='|' read -r ending rest; do
    if chosen "$ending"; then echo "$ending|$rest"; fi
done)
echo "$VARIANTS" | while IFS='|' read -r ending make _ _; do
    out=$base.$ending
    [ "$ending" = tar ] && continue
    if [ ! -s "$out" ]; then
        echo "== making $(basename "$out")"
        $make < "$TAR" > "$out.part"
        mv "$out.part" "$out"
    fi
done

start_service "$WORK"
echo "== listing $FILES files ($(du -m "$TAR" | cut -f1) MB as a plain tar), best of $RUNS; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %9s %9s %9s %10s %10s\n' "archive" "MB" "ours (s)" "bsdtar" "X | tar" "ours/bsd"
echo "$VARIANTS" | while IFS='|' read -r ending _ bsd pipe; do
    f=$base.$ending
    rel=$(basename "$f")
    n=$(curl -s "http://127.0.0.1:8888/api/list?file=$rel" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["files"]))')
    [ "$n" = "$FILES" ] || { echo "listing $rel gave $n entries, expected $FILES"; exit 1; }
    t_ours=$(best_of curl -sf -o /dev/null "http://127.0.0.1:8888/api/list?file=$rel")
    t_bsd=$(best_of sh -c "$bsd '$f'")
    t_pipe=$(best_of sh -c "$pipe < '$f' | tar -t")
    printf '%-22s %9s %9s %9s %10s %10s\n' "$ending" "$(du -m "$f" | cut -f1)" "$t_ours" "$t_bsd" "$t_pipe" "$(ratio "$t_ours" "$t_bsd")"
    if [ "$ending" = tar.bz2 ] && command -v lbzip2 >/dev/null; then
        t_lbzip2=$(best_of sh -c "lbzip2 -dc -n2 < '$f' | tar -t")
        echo "   tar.bz2: lbzip2 -dc -n2 | tar -t ${t_lbzip2}s; bsdtar/ours $(ratio "$t_bsd" "$t_ours") (target >= 1.8), lbzip2/ours $(ratio "$t_lbzip2" "$t_ours") (target >= 1.0)"
    fi
done
echo "(load average after the listings: $(cut -d' ' -f1-3 /proc/loadavg))"

LAST=$(/usr/bin/python3 -c 'import sys; i = int(sys.argv[1]) - 1; print(f"dir{i % 100:02d}/sub{i % 7}/file{i:05d}.txt")' "$FILES")
echo "== the last entry ($LAST) after a listing, best of $RUNS"
printf '%-22s %9s %9s %9s %10s %10s\n' "archive" "blocks" "ours (s)" "tar -xOf" "bsdtar" "ours/bsd"
for ending in xz-T2.tar.xz xz-T1.tar.xz frames.tar.zst zstd19.tar.zst tar.bz2; do
    chosen "$ending" || continue
    f=$base.$ending
    rel=$(basename "$f")
    case $ending in
        *.xz) blocks=$(xz --robot -l "$f" | awk '$1 == "totals" {print $3}'); tarx="tar -xJOf"; bsdx="bsdtar -xOf" ;;
        *.bz2) blocks=-; tarx="tar -xjOf"; bsdx="bsdtar -xOf" ;;
        *) blocks=$(/usr/bin/python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); print(d.count(b"\x28\xb5\x2f\xfd"))' "$f")
           tarx="tar --zstd -xOf"; bsdx="bsdtar --zstd -xOf" ;;
    esac
    url="http://127.0.0.1:8888/api/extract?archive=$rel&file=$LAST&action=view"
    curl -sf -o /dev/null "http://127.0.0.1:8888/api/list?file=$rel"
    [ "$(curl -sf "$url" | md5sum)" = "$($tarx "$f" "$LAST" | md5sum)" ] || { echo "the last entry of $rel differs"; exit 1; }
    t_ours=$(best_of curl -sf -o /dev/null "$url")
    t_tar=$(best_of sh -c "$tarx '$f' '$LAST'")
    t_bsd=$(best_of sh -c "$bsdx '$f' '$LAST'")
    printf '%-22s %9s %9s %9s %10s %10s\n' "$ending" "$blocks" "$t_ours" "$t_tar" "$t_bsd" "$(ratio "$t_ours" "$t_bsd")"
done
echo "(ours/bsd: the target is <= 0.05 for multi-block xz, multi-frame zstd and bzip2; one block or frame is read from the start)"

[ -z "${ONLY:-}" ] || exit 0
# One large entry stored without compression, in a ZIP and in a plain tar, and
# the same bytes as a plain file for nginx.
ENTRY=$WORK/plain/entry-${ENTRY_MB}m.bin
if [ ! -s "$ENTRY" ]; then
    echo "== making a $ENTRY_MB MB entry"
    head -c $((ENTRY_MB * 1024 * 1024)) /dev/urandom > "$ENTRY.part"
    mv "$ENTRY.part" "$ENTRY"
    rm -f "$WORK/content/stored.zip" "$WORK/content/stored.tar"
fi
if [ ! -s "$WORK/content/stored.zip" ]; then
    rm -f "$WORK/stored-part.zip"
    (cd "$WORK/plain" && zip -q -0 "$WORK/stored-part.zip" "$(basename "$ENTRY")")
    mv "$WORK/stored-part.zip" "$WORK/content/stored.zip"
    tar -cf "$WORK/content/stored.tar" -C "$WORK/plain" "$(basename "$ENTRY")"
fi

NGINX_DIR=$WORK/nginx
mkdir -p "$NGINX_DIR"
cat > "$NGINX_DIR/nginx.conf" <<CONF
daemon off;
master_process off;
user root;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    server { listen 127.0.0.1:8899; root $WORK/plain; }
}
CONF
nginx -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" &
NGINX=$!
trap 'kill $PID $NGINX 2>/dev/null || true; wait $PID $NGINX 2>/dev/null || true' EXIT
i=0
until curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:8899/$(basename "$ENTRY")"; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "nginx did not start" >&2; exit 1; }; sleep 0.1
done

echo "== the last 1 MiB of a $ENTRY_MB MB stored entry, best of $RUNS"
name=$(basename "$ENTRY")
size=$((ENTRY_MB * 1024 * 1024))
range="$((size - 1048576))-$((size - 1))"
tail -c 1048576 "$ENTRY" > "$WORK/tail.expected"
for archive in stored.zip stored.tar; do
    curl -sf -r "$range" -o "$WORK/tail.got" "http://127.0.0.1:8888/api/extract?archive=$archive&file=$name&action=preview"
    cmp -s "$WORK/tail.got" "$WORK/tail.expected" || { echo "the range of $archive differs"; exit 1; }
done
t_zip=$(best_of curl -sf -r "$range" -o /dev/null "http://127.0.0.1:8888/api/extract?archive=stored.zip&file=$name&action=preview")
t_tar=$(best_of curl -sf -r "$range" -o /dev/null "http://127.0.0.1:8888/api/extract?archive=stored.tar&file=$name&action=preview")
t_nginx=$(best_of curl -sf -r "$range" -o /dev/null "http://127.0.0.1:8899/$name")
echo "range   zip ${t_zip}s  tar ${t_tar}s  nginx ${t_nginx}s   ratio zip/nginx $(ratio "$t_zip" "$t_nginx"), tar/nginx $(ratio "$t_tar" "$t_nginx") (target <= 3)"
